// Registry of the application's parameters by id: save, recall and reset in id order.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class Blob;
class Parameter;

extern std::string g_storage;

class Database {
public:
    Database() = default;
    virtual ~Database() = default;

    void add(Parameter* parameter, uint32_t id, bool persistent, bool resettable);
    Parameter* lookup(uint32_t id) const;
    void save();
    void recall();
    void reset();
    void updateSettings();
    void initialize();

    virtual void saveToStorage(Blob& blob);
    virtual void recallFromStorage(Blob& blob);

    std::map<uint32_t, Parameter*> m_data;
};
