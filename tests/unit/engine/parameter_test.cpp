// What every parameter shares: element keys, value classification, handler binding, the store
// sequence with update function, quiet bit and observers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScpiParser/ScalarParameter.h"

namespace {

class CountingObserver : public ParameterObserver {
public:
    void parameterChanged(const Parameter* parameter) override {
        ++m_nCalls;
        m_pLast = parameter;
    }
    int m_nCalls = 0;
    // Lets a test check that the notification names the parameter that changed.
    const Parameter* m_pLast = nullptr;
};

struct IndexCase {
    std::vector<uint32_t> dimensions;
    IndexVector index;
    // An empty key means that the index is refused.
    const char* key;
};

// The key is the suffixes in decimal, joined by commas. The index needs as many suffixes as there
// are dimensions, each below its dimension: for {2, 3} the index {1, 2} gives "1,2", while {2, 0}
// fails because 2 is not below 2, and {1} is too short.
TEST(Parameter, ComputeIndexBuildsTheKeyOrRefusesAnIndexThatDoesNotFit) {
    IndexCase const cases[] = {
        {{6}, {5}, "5"},       {{6}, {6}, ""},     {{6}, {0}, "0"},      {{2, 3}, {1, 2}, "1,2"},
        {{2, 3}, {2, 0}, ""},  {{2, 3}, {1}, ""},  {{1}, {0}, "0"},      {{1}, {}, ""},
        {{1}, {0, 0}, ""},     {{12}, {10}, "10"}, {{1}, {0xFFFFFFFF}, ""},
        // More dimensions than an index holds suffixes: no index fits.
        {{1, 1, 1, 1, 1}, {0, 0, 0, 0}, ""},
    };
    for (auto const& c : cases) {
        IntParameter p(c.dimensions, 0, 0, 0);
        EXPECT_EQ(p.computeIndex(c.index), c.key) << "case with key '" << c.key << "'";
    }
}

// The loop runs past both ends of the range, so 3 and 9 are checked as the nearest kinds that are
// no lists. Code that relies on these numbers breaks if the enumerators are reordered.
TEST(Parameter, ListKindsAreExactlyFourToEight) {
    for (uint32_t n = 0; n <= 10; ++n)
        EXPECT_EQ(isListType(static_cast<ParaType>(n)), n >= 4 && n <= 8) << n;
}

// The type held by the value decides, not its content: an empty list is as Invalid as a filled
// one, and so is a view of text although a string is not.
TEST(Parameter, GetParaTypeOfKnowsIntegersDoublesAndStringsOnly) {
    std::string const bytes = "ab";
    EXPECT_EQ(getParaTypeOf(Value(int32_t{3})), ParaType::Int);
    EXPECT_EQ(getParaTypeOf(Value(2.5)), ParaType::Double);
    EXPECT_EQ(getParaTypeOf(Value(std::string("MIN"))), ParaType::String);
    EXPECT_EQ(getParaTypeOf(Value()), ParaType::Invalid);
    EXPECT_EQ(getParaTypeOf(Value(EventValue{0})), ParaType::Invalid);
    EXPECT_EQ(getParaTypeOf(Value(ByteView(bytes))), ParaType::Invalid);
    EXPECT_EQ(getParaTypeOf(Value(std::vector<int32_t>{1})), ParaType::Invalid);
    EXPECT_EQ(getParaTypeOf(Value(std::vector<uint8_t>{1})), ParaType::Invalid);
    EXPECT_EQ(getParaTypeOf(Value(std::vector<std::string>{})), ParaType::Invalid);
    EXPECT_EQ(getParaTypeOf(Value(std::vector<double>{})), ParaType::Invalid);
}

// A kind derived further: the handlers bound in the base constructor must reach the override.
class TracingIntParameter : public IntParameter {
public:
    TracingIntParameter() : IntParameter({1}, 0, 0, 0) {}
    // Counts the call and then passes it on, so the value is really stored by the base class.
    Error::Info setValueParser(ArgList* args, const IndexVector& index,
                               const Values& values) override {
        ++m_nSetCalls;
        return IntParameter::setValueParser(args, index, values);
    }
    int m_nSetCalls = 0;
};

TEST(Parameter, BoundHandlersDispatchToTheConcreteKindAtCallTime) {
    TracingIntParameter p;
    // The handler is taken out of the parameter first and called afterwards, the way a caller that
    // keeps handlers would use it.
    SetHandler const set = p.setParameterFunc();
    EXPECT_EQ(set(nullptr, {0}, {Value(int32_t{42})}).code, Error::NoError);
    // This would stay 0 if the handler were tied to the version of the base class.
    EXPECT_EQ(p.m_nSetCalls, 1);
    EXPECT_EQ(p.getValue(0), 42);

    Value result;
    EXPECT_EQ(p.getParameterFunc()(nullptr, {0}, {}, result).code, Error::NoError);
    EXPECT_EQ(std::get<int32_t>(result), 42);
}

TEST(Parameter, HandlersRefuseAnIndexOutsideTheDimensionsWithoutChangingAnything) {
    // The default 7 differs from the 1 that the test tries to store, so the two cannot be
    // confused.
    IntParameter single({1}, 0, 0, 7);
    IntParameter perPort({6}, 0, 0, 7);
    CountingObserver observer;
    // One observer on both parameters: a count of zero covers them together.
    single.addObserver(&observer);
    perPort.addObserver(&observer);

    auto const set = [](Parameter& p, IndexVector index) {
        return p.setValueParser(nullptr, index, {Value(int32_t{1})});
    };
    EXPECT_EQ(set(single, {}).code, Error::HeaderSuffixOutOfRange);
    EXPECT_EQ(set(perPort, {6}).code, Error::HeaderSuffixOutOfRange);
    EXPECT_TRUE(set(perPort, {6}).text.empty());
    EXPECT_EQ(observer.m_nCalls, 0);
    // The map holds stored elements only, so a refused index must not even create an entry.
    EXPECT_TRUE(perPort.m_values.empty());

    EXPECT_EQ(set(single, {0}).code, Error::NoError);
    EXPECT_EQ(set(perPort, {5}).code, Error::NoError);
    EXPECT_EQ(single.getValue(0), 1);
    EXPECT_EQ(perPort.getValue({5}, 0), 1);

    Value result;
    EXPECT_EQ(perPort.getValueParser(nullptr, {6}, {}, result).code,
              Error::HeaderSuffixOutOfRange);
    // A refused query leaves the result as it was, here still without a value.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(result));
}

// ------------------------------------------------------------ store sequence

struct UpdateLog {
    int m_nCalls = 0;
    // The return value of the update function: true claims the store and the parameter then keeps
    // its own hands off the element.
    bool m_bTakeOver = true;
    // Makes the update function store ten times the value itself, so its store can be told from
    // the one of the parameter.
    bool m_bStoreQuietly = false;
    Value m_value;
    IndexVector m_index;
    void* m_pContext = nullptr;
};

// Shared by all tests of the fixture, so SetUp must put it back to its defaults. The context
// pointer is not used to reach it, because that pointer is itself checked.
UpdateLog g_log;

bool recordingUpdate(Parameter* parameter, const Value& value, const IndexVector& index,
                     void* context) {
    ++g_log.m_nCalls;
    g_log.m_value = value;
    g_log.m_index = index;
    g_log.m_pContext = context;
    if (g_log.m_bStoreQuietly) {
        // The cast holds because this function is installed only on the IntParameter of the
        // fixture.
        auto* p = static_cast<IntParameter*>(parameter);
        // The quiet bit is essential: a plain setValue would call this function again, and that
        // call would store again without end.
        p->setValue(index, std::get<int32_t>(value) * 10, ParamQuiet);
    }
    return g_log.m_bTakeOver;
}

class StoreSequence : public ::testing::Test {
protected:
    void SetUp() override {
        g_log = UpdateLog();
        p.addObserver(&observer);
    }
    // Six elements with the default -1, which no test stores, so an element never written is
    // recognisable.
    IntParameter p{{6}, 0, 0, -1};
    CountingObserver observer;
    int context = 0;
};

// The order is update function, store, observers. Claiming the store skips only the middle step:
// the element keeps its default, yet the observers are told.
TEST_F(StoreSequence, UpdateFunctionThatTakesOverStopsTheStoreButObserversHearOnce) {
    p.setUpdateFunction(recordingUpdate, &context);
    p.setValue({3}, 5, 0);
    EXPECT_EQ(g_log.m_nCalls, 1);
    EXPECT_EQ(std::get<int32_t>(g_log.m_value), 5);
    EXPECT_EQ(g_log.m_index, (IndexVector{3}));
    EXPECT_EQ(g_log.m_pContext, &context);
    EXPECT_EQ(p.getValue({3}, 0), -1);  // not stored
    EXPECT_EQ(observer.m_nCalls, 1);
    EXPECT_EQ(observer.m_pLast, &p);
}

TEST_F(StoreSequence, UpdateFunctionMayStoreQuietlyItself) {
    g_log.m_bStoreQuietly = true;
    p.setUpdateFunction(recordingUpdate, nullptr);
    EXPECT_EQ(p.setValueParser(nullptr, {2}, {Value(int32_t{4})}).code, Error::NoError);
    EXPECT_EQ(g_log.m_nCalls, 1);  // the quiet store inside did not call it again
    // 40 and not 4: the parameter did not store its own value over the one written by the
    // function.
    EXPECT_EQ(p.getValue({2}, 0), 40);
    // The single call belongs to the outer store, as the quiet one inside is silent.
    EXPECT_EQ(observer.m_nCalls, 1);
}

TEST_F(StoreSequence, UpdateFunctionThatDeclinesLetsTheParameterStore) {
    g_log.m_bTakeOver = false;
    p.setUpdateFunction(recordingUpdate, nullptr);
    p.setValue({1}, 8, 0);
    EXPECT_EQ(g_log.m_nCalls, 1);
    EXPECT_EQ(p.getValue({1}, 0), 8);
    EXPECT_EQ(observer.m_nCalls, 1);
}

TEST_F(StoreSequence, QuietStoreChangesTheElementAndCallsNobody) {
    p.setUpdateFunction(recordingUpdate, nullptr);
    p.setValue({0}, 9, ParamQuiet | 0x6);  // other flag bits mean nothing
    EXPECT_EQ(p.getValue({0}, 0), 9);
    EXPECT_EQ(g_log.m_nCalls, 0);
    EXPECT_EQ(observer.m_nCalls, 0);
}

TEST_F(StoreSequence, WithoutUpdateFunctionTheStoreNotifiesOnce) {
    // The same extra bits without the quiet bit do not silence the notification.
    p.setValue({0}, 9, 0x6);
    EXPECT_EQ(p.getValue({0}, 0), 9);
    EXPECT_EQ(observer.m_nCalls, 1);
}

TEST_F(StoreSequence, AnObserverAddedTwiceIsCalledOncePerChange) {
    CountingObserver second;
    // SetUp has already added this observer, so this is its second registration.
    p.addObserver(&observer);
    p.addObserver(&second);
    p.setValue({0}, 1, 0);
    EXPECT_EQ(observer.m_nCalls, 1);
    EXPECT_EQ(second.m_nCalls, 1);
    // Notifies without any store, which is why the count rises although no element changes.
    p.notifyObservers();
    EXPECT_EQ(observer.m_nCalls, 2);
}

// The index is checked before anything else happens, so the update function never receives an
// index that does not fit.
TEST_F(StoreSequence, DirectStoreWithABadIndexStoresNothing) {
    p.setUpdateFunction(recordingUpdate, nullptr);
    p.setValue({6}, 1, 0);
    p.setValue({}, 1, 0);
    EXPECT_TRUE(p.m_values.empty());
    EXPECT_EQ(g_log.m_nCalls, 0);
    EXPECT_EQ(observer.m_nCalls, 0);
    EXPECT_EQ(p.getValue({6}, 0), -1);  // reads as the default
}

}  // namespace

// Index vectors keep four suffixes inline; a fifth makes the index fit no parameter, until the
// vector is cleared for the next header.
TEST(Parameter, IndexBeyondTheInlineSuffixesFitsNothing) {
    IntParameter p({1, 1, 1, 1}, 0, 0, 0);
    IndexVector index{0, 0, 0, 0};
    EXPECT_EQ(p.computeIndex(index), "0,0,0,0");
    // The fifth suffix is not kept, so the size stays at 4, but the vector remembers that it
    // overflowed. Without that mark the index would look like a valid "0,0,0,0" and address the
    // wrong element.
    index.push_back(0);
    EXPECT_EQ(index.size(), 4u);
    EXPECT_EQ(p.computeIndex(index), "");
    p.setValue(index, 7, 0);
    EXPECT_TRUE(p.m_values.empty());
    // Clearing has to remove the overflow mark too; otherwise the four suffixes added next would
    // still be refused.
    index.clear();
    for (int i = 0; i < 4; ++i) index.push_back(0);
    EXPECT_EQ(p.computeIndex(index), "0,0,0,0");
}
