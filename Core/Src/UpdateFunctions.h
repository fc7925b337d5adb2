// Update functions: application rules that run instead of a parameter's plain store.
#pragma once

#include "ScpiParser/Types.h"

namespace UPD {
// `database` is the AppDatabase; every function returns true (it dealt with the value).
bool updatePortState(Parameter* p, const Value& value, const IndexVector& index, void* database);
bool updateSelHost(Parameter* p, const Value& value, const IndexVector& index, void* database);
bool updateSave(Parameter* p, const Value& value, const IndexVector& index, void* database);
bool updateRecall(Parameter* p, const Value& value, const IndexVector& index, void* database);
bool updatePreset(Parameter* p, const Value& value, const IndexVector& index, void* database);
bool updateClearPortOvercurrentState(Parameter* p, const Value& value, const IndexVector& index,
                                     void* database);
}  // namespace UPD
