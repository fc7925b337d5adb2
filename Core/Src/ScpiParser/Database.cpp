/*
 * Keeps parameters in a map by id and runs saving, recalling, resetting and notifying over them.
 * The map iterates in ascending id, so save() and recall() visit the persistent parameters in the
 * same order. The text passes through the shared Blob::m_data to g_storage, and a derived class
 * can put other storage in its place through the two virtual methods. The map holds plain pointers
 * and deletes nothing, so parameters must outlive their use here.
 */
#include "ScpiParser/Database.h"

#include "STMAssert.h"
#include "ScpiParser/Blob.h"
#include "ScpiParser/Parameter.h"

std::string g_storage;

void Database::add(Parameter* parameter, uint32_t id, bool persistent, bool resettable) {
    bool const isNew = m_data.find(id) == m_data.end();
    StmAssert::Assert(isNew, "Core/Src/ScpiParser/Database", __LINE__,
                      "m_data.find(id) == m_data.end() in void Database::add(Parameter*, "
                      "uint32_t, bool, bool)",
                      ERRH_ASSERT);
    // With assertions switched off the first registration stays.
    if (!isNew || parameter == nullptr) return;
    parameter->m_id = id;
    m_data[id] = parameter;
    parameter->setPersistent(persistent);
    parameter->setResettable(resettable);
}

Parameter* Database::lookup(uint32_t id) const {
    auto const it = m_data.find(id);
    return it == m_data.end() ? nullptr : it->second;
}

void Database::save() {
    // Blob only appends, so without this the previous text would stay in front of the new one.
    Blob::m_data.clear();
    Blob blob;
    for (auto const& [id, parameter] : m_data) {
        if (parameter->isPersistent()) parameter->Serialize(blob);
    }
    saveToStorage(blob);
}

void Database::recall() {
    Blob::m_data.clear();
    Blob blob;
    recallFromStorage(blob);
    // With nothing stored, the parameters keep their present values.
    if (blob.atEnd()) return;
    for (auto const& [id, parameter] : m_data) {
        if (parameter->isPersistent()) parameter->DeSerialize(blob);
    }
}

void Database::reset() {
    for (auto const& [id, parameter] : m_data) {
        if (parameter->isResettable()) parameter->reset();
    }
}

void Database::updateSettings() {
    for (auto const& [id, parameter] : m_data) parameter->notifyObservers();
}

void Database::initialize() { updateSettings(); }

void Database::saveToStorage(Blob&) { g_storage = Blob::m_data; }

void Database::recallFromStorage(Blob& blob) {
    Blob::m_data.clear();
    // The position goes back together with the text, so reading starts at its first field.
    blob.m_pos = 0;
    Blob::m_data += g_storage;
}
