// Handlers of the common, system, status and service commands.
#pragma once

#include "ScpiParser/Parameter.h"
#include "ScpiParser/Types.h"

namespace CMD {

// Common commands.
Error::Info clearStatus(ArgList* args, const IndexVector& index, const Values& values);
// The signature follows the direction of the command: a handler that answers a query takes the
// extra Value& result, one that only acts or stores has Error::Info as its sole outcome.
Error::Info setEse(ArgList* args, const IndexVector& index, const Values& values);
// In IEEE 488.2 this mask is ANDed with the event status register to form bit 5 of the status
// byte: mask 0x20 with event 0x20 sets it, mask 0x01 with event 0x20 does not.
Error::Info readEse(ArgList* args, const IndexVector& index, const Values& values, Value& result);
// By the standard this query is destructive: the answer empties the register, so a second read no
// longer shows the same events.
Error::Info readEsr(ArgList* args, const IndexVector& index, const Values& values, Value& result);
Error::Info getIdn(ArgList* args, const IndexVector& index, const Values& values, Value& result);
// The standard's command form sets bit 0 of the event status register on completion, while the
// query form answers 1 and leaves that bit alone.
Error::Info setOpc(ArgList* args, const IndexVector& index, const Values& values);
Error::Info readOpc(ArgList* args, const IndexVector& index, const Values& values, Value& result);
// The status byte summarises other registers, which is why it has no setter here; unlike the event
// status register, reading it clears nothing.
Error::Info readStb(ArgList* args, const IndexVector& index, const Values& values, Value& result);
Error::Info setSre(ArgList* args, const IndexVector& index, const Values& values);
Error::Info readSre(ArgList* args, const IndexVector& index, const Values& values, Value& result);
Error::Info gotoLocal(ArgList* args, const IndexVector& index, const Values& values);

// System commands.
Error::Info systErrCount(ArgList* args, const IndexVector& index, const Values& values,
                         Value& result);
// In SCPI this drains the error queue in one answer, whereas the count leaves the queue as it is
// and the next query removes one entry.
Error::Info systErrAll(ArgList* args, const IndexVector& index, const Values& values, Value& result);
Error::Info systErrNext(ArgList* args, const IndexVector& index, const Values& values,
                        Value& result);
Error::Info restart(ArgList* args, const IndexVector& index, const Values& values);
Error::Info bootloader(ArgList* args, const IndexVector& index, const Values& values);

// Status commands.
Error::Info statusPreset(ArgList* args, const IndexVector& index, const Values& values);
// A condition register mirrors the present state, so it can only be read; reading does not change
// it.
Error::Info readDevCond(ArgList* args, const IndexVector& index, const Values& values,
                        Value& result);
Error::Info readOperCond(ArgList* args, const IndexVector& index, const Values& values,
                         Value& result);
// Event bits stay latched after the condition has gone, and in SCPI reading them clears them.
Error::Info readDevEvent(ArgList* args, const IndexVector& index, const Values& values,
                         Value& result);
Error::Info readOperEvent(ArgList* args, const IndexVector& index, const Values& values,
                          Value& result);
Error::Info setDevEnable(ArgList* args, const IndexVector& index, const Values& values);
Error::Info readDevEnable(ArgList* args, const IndexVector& index, const Values& values,
                          Value& result);
Error::Info setOperEnable(ArgList* args, const IndexVector& index, const Values& values);
Error::Info readOperEnable(ArgList* args, const IndexVector& index, const Values& values,
                           Value& result);
// The negative filter picks the condition bits whose change from 1 to 0 latches an event: with
// filter 8, only bit 3 falling does.
Error::Info setDevNtr(ArgList* args, const IndexVector& index, const Values& values);
Error::Info readDevNtr(ArgList* args, const IndexVector& index, const Values& values,
                       Value& result);
Error::Info setOperNtr(ArgList* args, const IndexVector& index, const Values& values);
Error::Info readOperNtr(ArgList* args, const IndexVector& index, const Values& values,
                        Value& result);
// Counterpart for changes from 0 to 1; a bit set in both filters latches on either edge.
Error::Info setDevPtr(ArgList* args, const IndexVector& index, const Values& values);
Error::Info readDevPtr(ArgList* args, const IndexVector& index, const Values& values,
                       Value& result);
Error::Info setOperPtr(ArgList* args, const IndexVector& index, const Values& values);
Error::Info readOperPtr(ArgList* args, const IndexVector& index, const Values& values,
                        Value& result);

// Service commands; both work only while the service mode is ON.
// SERVice:MEMory:READ? address,count: one definite-length block in pieces of at most 200 bytes.
Error::Info servmemread(ArgList* args, const IndexVector& index, const Values& values,
                        Value& result);
// SERVice:MEMory:WRITe address,block: the block may arrive in several parts.
Error::Info servmemwrite(ArgList* args, const IndexVector& index, const Values& values);

}  // namespace CMD
