// SCPI error numbers, the result record of every handler, and the device-wide error queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Error {

// SCPI error numbers (0 to -800) and the device's own (-900 to -902).
enum errnumber : int16_t {
    NoError = 0,
    CommandError = -100,
    InvalidCharacter = -101,
    SyntaxError = -102,
    InvalidSeparator = -103,
    DataTypeError = -104,
    GetNotAllowed = -105,
    ParameterNotAllowed = -108,
    MissingParameter = -109,
    CommandHeaderError = -110,
    HeaderSeparatorError = -111,
    ProgramMnemonicTooLong = -112,
    UndefinedHeader = -113,
    HeaderSuffixOutOfRange = -114,
    UnexpectedNumberOfParameters = -115,
    NumericDataError = -120,
    InvalidCharacterInNumber = -121,
    ExponentTooLarge = -123,
    TooManyDigits = -124,
    NumericDataNotAllowed = -128,
    SuffixError = -130,
    InvalidSuffix = -131,
    SuffixTooLong = -134,
    SuffixNotAllowed = -138,
    CharacterDataError = -140,
    InvalidCharacterData = -141,
    CharacterDataTooLong = -144,
    CharacterDataNotAllowed = -148,
    StringDataError = -150,
    InvalidStringData = -151,
    StringDataNotAllowed = -158,
    BlockDataError = -160,
    InvalidBlockData = -161,
    BlockDataNotAllowed = -168,
    ExpressionError = -170,
    InvalidExpression = -171,
    ExpressionDataNotAllowed = -178,
    MacroError = -180,
    InvalidOutsideMacroDefinition = -181,
    InvalidInsideMacroDefinition = -183,
    MacroParameterError = -184,
    ExecutionError = -200,
    InvalidWhileInLocal = -201,
    SettingsLostDueToRtl = -202,
    CommandProtected = -203,
    TriggerError = -210,
    TriggerIgnored = -211,
    ArmIgnored = -212,
    InitIgnored = -213,
    TriggerDeadlock = -214,
    ArmDeadlock = -215,
    ParameterError = -220,
    SettingsConflict = -221,
    DataOutOfRange = -222,
    TooMuchData = -223,
    IllegalParameterValue = -224,
    OutOfMemory = -225,
    ListsNotSameLength = -226,
    DataCorruptOrStale = -230,
    DataQuestionable = -231,
    InvalidVersion = -233,
    HardwareError = -240,
    HardwareMissing = -241,
    MassStorageError = -250,
    MissingMassStorage = -251,
    MissingMedia = -252,
    CorruptMedia = -253,
    MediaFull = -254,
    DirectoryFull = -255,
    FileNameNotFound = -256,
    FileNameError = -257,
    MediaProtected = -258,
    ExpressionErrorE260 = -260,
    MathErrorInExpression = -261,
    MacroErrorE270 = -270,
    MacroSyntaxError = -271,
    MacroExecutionError = -272,
    IllegalMacroLabel = -273,
    MacroParameterErrorE274 = -274,
    MacroDefinitionTooLong = -275,
    MacroRecursionError = -276,
    MacroRedefinitionNotAllowed = -277,
    MacroHeaderNotFound = -278,
    ProgramError = -280,
    CannotCreateProgram = -281,
    IllegalProgramName = -282,
    IllegalVariableName = -283,
    ProgramCurrentlyRunning = -284,
    ProgramSyntaxError = -285,
    ProgramRuntimeError = -286,
    MemoryUseError = -290,
    OutOfMemoryE291 = -291,
    ReferencedNameDoesNotExist = -292,
    ReferencedNameAlreadyExists = -293,
    IncompatibleType = -294,
    DeviceSpecificError = -300,
    SystemError = -310,
    MemoryError = -311,
    PudMemoryLost = -312,
    CalibrationMemoryLost = -313,
    SaveRecallMemoryLost = -314,
    ConfigurationMemoryLost = -315,
    StorageFault = -320,
    OutOfMemoryE321 = -321,
    SelfTestFailed = -330,
    CalibrationFailed = -340,
    QueueOverflow = -350,
    CommunicationError = -360,
    ParityErrorInProgramMessage = -361,
    FramingErrorInProgramMessage = -362,
    InputBufferOverrun = -363,
    TimeOutError = -365,
    QueryError = -400,
    QueryInterrupted = -410,
    QueryUnterminated = -420,
    QueryDeadlocked = -430,
    QueryUnterminatedAfterIndefiniteResponse = -440,
    PowerOn = -500,
    UserRequest = -600,
    RequestControl = -700,
    OperationComplete = -800,
    UnrecoverableErrorRestartedFirmware = -900,
    TooManyUnrecoverableErrorsRestoredLastFirmwareVersion = -901,
    FirmwareUpdateFailed = -902,
};

// Result of every handler, conversion and parser step. Code 1 is not an error: success with an
// incomplete reply whose rest comes from calling the same query handler again.
struct Info {
    errnumber code = NoError;
    std::string text;

    Info() = default;
    Info(errnumber number, char const* detail) : code(number), text(detail ? detail : "") {}
    Info(errnumber number, std::string detail) : code(number), text(std::move(detail)) {}
};

// Success with more reply pieces to come (chunked query replies).
inline constexpr errnumber MoreReplyPending = static_cast<errnumber>(1);

// Standard text of an error number, "unknown error" when the table has none.
char const* textOf(int number);

// Queues an error for the remote user (repeat suppression, 10 + 1 overflow entry) and sets
// status byte bit 2.
void Signal(Info const& info);
// Removes and formats the oldest entry, or "0,\"No error\"".
std::string Next();
// The same into the caller's text (replaced), which keeps its capacity: nothing is allocated once
// the text has grown to the longest entry.
void Next(std::string& out);
// Removes and formats every entry, comma-separated.
std::string All();
void All(std::string& out);
// Entries now in the queue, the overflow entry included.
std::size_t Count();
// Removes every entry and clears status byte bit 2.
void clear();

// Called with every entry the queue stores (the overflow entry included), outside the queue's
// critical section. The simulator's console echoes new entries through it.
using StoredHook = void (*)(int number, std::string const& detail);
void setStoredHook(StoredHook hook);

}  // namespace Error
