// The string bridge and the natives that convert text, in a JVM started
// through the invocation API: every CFString made from Java text is released
// once, a value handed to CFStringToJString is consumed exactly once, and
// the units cross unchanged both ways.
#include "NStringHandler.h"
#include "PlatformDiagnostics.h"
#include "TestSupport.h"
#include "tessmidi_MidiClient.h"
#include "tessmidi_MidiEndpoint.h"

#include <gtest/gtest.h>

#include <jni.h>

#include <string>

namespace {

using midiplatform::liveStringCount;
using testsupport::unitsOf;

// The lambda runs once, so a failed start is kept as well: the null it returns is cached, and
// SetUp then fails in each test of the fixture. A JNIEnv is valid only on the thread it was made
// for, so the tests must stay on the thread that first called this.
JNIEnv* javaEnv() {
    // One virtual machine per process, made on first use and kept.
    static JNIEnv* env = [] {
        JavaVMOption options[1];
        options[0].optionString = const_cast<char*>("-Xmx64m");
        JavaVMInitArgs args;
        args.version = JNI_VERSION_1_8;
        args.nOptions = 1;
        args.options = options;
        // With JNI_FALSE, an option the virtual machine does not know makes the creation fail
        // instead of being skipped.
        args.ignoreUnrecognized = JNI_FALSE;
        JavaVM* vm = nullptr;
        JNIEnv* made = nullptr;
        if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&made), &args) != JNI_OK)
            return static_cast<JNIEnv*>(nullptr);
        return made;
    }();
    return env;
}

// Runs each test between two readings of the live CFString count, so a leak or a surplus release
// fails the test that caused it, and does so without a memory checker.
class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        env = javaEnv();
        ASSERT_NE(env, nullptr) << "no Java virtual machine";
        // No Java method returns here to free local references, so they would pile up on this
        // thread. The frame collects those a test leaves behind, and TearDown pops them all at
        // once.
        ASSERT_EQ(env->PushLocalFrame(64), JNI_OK);
        strings = liveStringCount();
    }
    void TearDown() override {
        EXPECT_FALSE(env->ExceptionCheck());
        env->PopLocalFrame(nullptr);
        EXPECT_EQ(liveStringCount(), strings) << "every CFString made was released";
    }

    // NewString takes a length and raw UTF-16 units, so embedded zeros and unpaired surrogates get
    // through, which a conversion by way of UTF-8 would not ensure.
    jstring java(const std::u16string& units) {
        return env->NewString(reinterpret_cast<const jchar*>(units.data()), static_cast<jsize>(units.size()));
    }

    // GetStringRegion copies into the buffer, so there is nothing to release afterwards. For an
    // empty string zero units are copied.
    std::u16string unitsOfJava(jstring string) {
        std::u16string units(static_cast<size_t>(env->GetStringLength(string)), u'\0');
        env->GetStringRegion(string, 0, static_cast<jsize>(units.size()), reinterpret_cast<jchar*>(&units[0]));
        return units;
    }

    JNIEnv* env = nullptr;
    long strings = 0;
    NStringHandler s;
};

// Unpaired and reversed surrogates, embedded zeros, and lengths on both sides of 1024. Strings
// with a zero unit carry an explicit length, since the constructor would otherwise stop at the
// first zero.
const std::u16string EDGE_STRINGS[] = {
    u"",
    u"Bus 1",
    std::u16string(u"\0", 1),
    std::u16string(u"a\0b\0", 4),
    std::u16string(1, u'\xD800'),
    u"x" + std::u16string(1, u'\xDFFF'),
    std::u16string{u'\xDC00', u'\xD800'},
    u"\U0001F3B9\U0001D11E",
    std::u16string(1023, u'a'),
    std::u16string(1024, u'b'),
    std::u16string(1025, u'c'),
    std::u16string(200000, u'\xD83C'),
};

TEST_F(Bridge, JavaTextBecomesACFStringOfTheSameUnits) {
    for (const std::u16string& units : EDGE_STRINGS) {
        CFStringRef cfString = s.JStringToCFString(env, java(units));
        ASSERT_NE(cfString, nullptr) << "length " << units.size();
        EXPECT_EQ(CFGetRetainCount(cfString), 1) << "the caller owns it";
        EXPECT_EQ(unitsOf(cfString), units);
        s.CFStringRelease(cfString);
    }
}

TEST_F(Bridge, ACFStringBecomesJavaTextAndIsConsumed) {
    for (const std::u16string& units : EDGE_STRINGS) {
        CFStringRef cfString = CFStringCreateWithCharacters(
            kCFAllocatorDefault, reinterpret_cast<const UniChar*>(units.data()), static_cast<CFIndex>(units.size()));
        // The second reference keeps the string readable after the call: the count goes from 1 to
        // 2, the conversion brings it back to 1, and the CFRelease below ends it.
        CFRetain(cfString);
        jstring result = s.CFStringToJString(env, cfString);
        ASSERT_NE(result, nullptr) << "an empty string is a string";
        EXPECT_EQ(unitsOfJava(result), units);
        EXPECT_EQ(CFGetRetainCount(cfString), 1) << "exactly one reference given up";
        EXPECT_EQ(unitsOf(cfString), units) << "still alive for its other owner";
        CFRelease(cfString);
        env->DeleteLocalRef(result);
    }
}

TEST_F(Bridge, RoundTripGivesAnEqualString) {
    for (const std::u16string& units : EDGE_STRINGS) {
        jstring original = java(units);
        // The inner result is owned by nobody here; the outer call consumes it, so releasing it in
        // this test would be one release too many.
        jstring back = s.CFStringToJString(env, s.JStringToCFString(env, original));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(unitsOfJava(back), units);
        env->DeleteLocalRef(original);
        env->DeleteLocalRef(back);
    }
}

TEST_F(Bridge, NullOnEitherSideGivesNull) {
    EXPECT_EQ(s.JStringToCFString(env, nullptr), nullptr);
    EXPECT_EQ(s.CFStringToJString(env, nullptr), nullptr);
    s.CFStringRelease(nullptr);
}

// The natives that convert text release what they made on every path.
TEST_F(Bridge, PropertyReadsReleaseKeyAndValue) {
    MIDIEndpointRef bus = testsupport::busSource();
    ASSERT_NE(bus, 0u);
    // Widened through a signed 32-bit value, so a reference with its top bit set turns negative:
    // 0x80000001 becomes -2147483647.
    jlong ref = static_cast<jlong>(static_cast<SInt32>(bus));
    jstring fallback = java(u"fallback");
    // Taken again after the bus lookup, so that only the property reads are measured, here and in
    // TearDown.
    strings = liveStringCount();

    jstring name = Java_tessmidi_MidiEndpoint_nGetStringProperty(env, nullptr, ref, java(u"name"), fallback);
    EXPECT_EQ(unitsOfJava(name), u"Bus 1");
    EXPECT_EQ(liveStringCount(), strings) << "key and value released";

    jstring missing = Java_tessmidi_MidiEndpoint_nGetStringProperty(env, nullptr, ref, java(u"colour"), fallback);
    // Two local references to one object may differ as pointers, so identity is asked of the
    // virtual machine.
    EXPECT_TRUE(env->IsSameObject(missing, fallback)) << "the default itself";
    EXPECT_EQ(liveStringCount(), strings) << "key released when there is no value";

    jstring nullKey = Java_tessmidi_MidiEndpoint_nGetStringProperty(env, nullptr, ref, nullptr, fallback);
    EXPECT_TRUE(env->IsSameObject(nullKey, fallback));
    EXPECT_EQ(Java_tessmidi_MidiEndpoint_nGetStringProperty(env, nullptr, ref, java(u"colour"), nullptr), nullptr);
}

TEST_F(Bridge, CreatesReleaseTheirNames) {
    jlong client = Java_tessmidi_MidiClient_nMIDIClientCreate(env, nullptr, java(u"bridge"));
    ASSERT_NE(client, 0);
    EXPECT_EQ(liveStringCount(), strings);
    EXPECT_NE(Java_tessmidi_MidiClient_nInputPortCreate(env, nullptr, client, java(u"in"), 5), 0);
    EXPECT_NE(Java_tessmidi_MidiClient_nOutputPortCreate(env, nullptr, client, java(u"out"), 5), 0);
    // The same call with 64 in place of 5 is refused with 0, and the count that follows shows that
    // the refused create released its name too.
    EXPECT_EQ(Java_tessmidi_MidiClient_nInputPortCreate(env, nullptr, client, java(u"in"), 64), 0);
    EXPECT_EQ(liveStringCount(), strings);
    EXPECT_EQ(Java_tessmidi_MidiClient_nMIDIClientCreate(env, nullptr, nullptr), 0);
    EXPECT_EQ(Java_tessmidi_MidiClient_nInputPortCreate(env, nullptr, client, nullptr, 5), 0);
    EXPECT_EQ(Java_tessmidi_MidiClient_nOutputPortCreate(env, nullptr, client, nullptr, 5), 0);
    // Disposing of the client also disposes of the ports made on it, so their references need not
    // be kept.
    Java_tessmidi_MidiClient_nMIDIClientDispose(env, nullptr, client);
}

}  // namespace
