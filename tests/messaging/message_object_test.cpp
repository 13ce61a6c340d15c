// MessageObject: reading and writing the command document, and the
// conversions to and from the host record; MessageView, the fields of a host
// record read in place.
#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RecordAtPageEnd.h"
#include "messaging/MessageObject.h"
#include "utils/XMLParser.h"

namespace {

// Compares field by field so that a failure names the field concerned. The checks don't stop at
// the first difference. A field added to MessageObject has to be added here too, or the tests that
// use this helper won't notice its loss.
void expectSameFields(const MessageObject &got, const MessageObject &want) {
    EXPECT_EQ(got.targetType, want.targetType);
    EXPECT_EQ(got.targetID, want.targetID);
    EXPECT_EQ(got.targetVersion, want.targetVersion);
    EXPECT_EQ(got.targetInstanceID, want.targetInstanceID);
    EXPECT_EQ(got.sourceID, want.sourceID);
    EXPECT_EQ(got.sourceVersion, want.sourceVersion);
    EXPECT_EQ(got.sourceInstanceID, want.sourceInstanceID);
    EXPECT_EQ(got.requestID, want.requestID);
    EXPECT_EQ(got.message, want.message);
    EXPECT_EQ(got.xmlData, want.xmlData);
    EXPECT_EQ(got.isAsync, want.isAsync);
    EXPECT_EQ(got.enableLog, want.enableLog);
    EXPECT_EQ(got.mainThread, want.mainThread);
    EXPECT_EQ(got.isMsgExternal, want.isMsgExternal);
}

std::string command(const std::string &children) {
    return "<command>" + children + "</command>";
}

// A row states only how the result differs from a default object. An empty function therefore
// means that nothing was read from the document, or nothing that changed a default.
struct ReadCase {
    const char *name;
    std::string xml;
    // Applied to a default object to give the expected one.
    std::function<void(MessageObject &)> expect;
};

// Flags are matched by exact text: isAsync and mainThread become true only for "true", and
// enableLog becomes false only for "false". Spellings such as "TRUE", "1", "False" or "0" leave
// the default in place. An unreadable document raises no error and gives an object with all
// defaults.
TEST(MessageObjectRead, CommandDocumentsAsTable) {
    const std::vector<ReadCase> cases = {
        {"empty command", "<command/>", [](MessageObject &) {}},
        {"empty text", "", [](MessageObject &) {}},
        {"not XML", "message=hello", [](MessageObject &) {}},
        {"every field",
         command("<requestID>r-1</requestID><targetType>Applet</targetType>"
                 "<targetID>t</targetID><targetVersion>2</targetVersion>"
                 "<targetInstanceID>ti</targetInstanceID><sourceID>s</sourceID>"
                 "<sourceVersion>3</sourceVersion><sourceInstanceID>si</sourceInstanceID>"
                 "<message>m</message><isAsync>true</isAsync><enableLog>false</enableLog>"
                 "<mainThread>true</mainThread><isMsgExternal>true</isMsgExternal>"
                 "<xmlData>payload</xmlData>"),
         [](MessageObject &m) {
             // The document also sets isMsgExternal to true, but the expected object keeps false.
             m.requestID = "r-1";
             m.targetType = "Applet";
             m.targetID = "t";
             m.targetVersion = "2";
             m.targetInstanceID = "ti";
             m.sourceID = "s";
             m.sourceVersion = "3";
             m.sourceInstanceID = "si";
             m.message = "m";
             m.xmlData = "payload";
             m.isAsync = true;
             m.enableLog = false;
             m.mainThread = true;
             // isMsgExternal is never read from a document.
         }},
        {"enableLog False", command("<enableLog>False</enableLog>"), [](MessageObject &) {}},
        {"enableLog 0", command("<enableLog>0</enableLog>"), [](MessageObject &) {}},
        {"enableLog no", command("<enableLog>no</enableLog>"), [](MessageObject &) {}},
        {"isAsync 1", command("<isAsync>1</isAsync>"), [](MessageObject &) {}},
        {"isAsync TRUE", command("<isAsync>TRUE</isAsync>"), [](MessageObject &) {}},
        {"mainThread True", command("<mainThread>True</mainThread>"), [](MessageObject &) {}},
        {"xmlData first child only", command("<xmlData><a x=\"1\"><b/></a><c/></xmlData>"),
         [](MessageObject &m) { m.xmlData = "<a x=\"1\"><b/></a>"; }},
        {"xmlData escaped text", command("<xmlData>fish &amp; chips</xmlData>"),
         [](MessageObject &m) { m.xmlData = "fish &amp; chips"; }},
        {"xmlData without children", command("<message>m</message><xmlData/>"),
         [](MessageObject &m) { m.message = "m"; }},
        {"string value of an element", command("<message>a<i>b</i>c</message>"),
         [](MessageObject &m) { m.message = "abc"; }},
        {"first of two elements", command("<message>one</message><message>two</message>"),
         [](MessageObject &m) { m.message = "one"; }},
        {"nested command: first in document order",
         command("<xmlData><command><message>inner</message></command></xmlData>"
                 "<message>outer</message>"),
         [](MessageObject &m) {
             // The inner message precedes the outer one in document order, so it wins although it
             // belongs to the payload. The payload itself is still the whole nested command.
             m.message = "inner";
             m.xmlData = "<command><message>inner</message></command>";
         }},
        {"root in a namespace", "<command xmlns=\"urn:x\"><message>m</message></command>",
         [](MessageObject &) {}},
        {"comments and instructions before fields",
         command("<!-- c --><?pi x?><message>m</message><xmlData><!-- note --><a/></xmlData>"),
         [](MessageObject &m) {
             m.message = "m";
             // The first child counts whatever its kind, so the comment becomes the payload and
             // the element after it is dropped.
             m.xmlData = "<!-- note -->";
         }},
        {"CDATA", command("<message><![CDATA[a<b]]></message>"),
         [](MessageObject &m) { m.message = "a<b"; }},
        // A document that declares entities is unreadable: all defaults.
        {"entity reference",
         "<!DOCTYPE command [<!ENTITY who \"world\">]>" + command("<message>hello &who;</message>"),
         [](MessageObject &) {}},
        {"indented document",
         "<command>\n  <message>m</message>\n  <xmlData>\n    <a/>\n"
         "  </xmlData>\n</command>\n",
         [](MessageObject &m) {
             m.message = "m";
             // White space used for indentation is not taken as the first child; otherwise the
             // payload would be a line break and spaces in place of the element.
             m.xmlData = "<a/>";
         }},
    };
    for (const ReadCase &row : cases) {
        SCOPED_TRACE(row.name);
        MessageObject want;
        row.expect(want);
        expectSameFields(MessageObject(row.xml), want);
    }
}

// Each field is what its own query "//command/<field>" finds first, however
// the document is shaped: the plain `command` root is read by a walk over
// its children, other shapes by queries, and both must agree.
TEST(MessageObjectRead, FieldsAreWhatTheirQueriesFind) {
    // The order must match that of the texts array below, because the two are paired by index. The
    // field xmlData is left out since it holds the markup of a child node and not a string value.
    const char *const names[] = {"requestID",     "targetType",       "targetID",
                                 "targetVersion", "targetInstanceID", "sourceID",
                                 "sourceVersion", "sourceInstanceID", "message"};
    // Fields are searched independently, so one object can mix several commands: the wrapped
    // document gives message "one" from the first command and sourceID "s" from the second. A
    // string value joins all nested text, so the message with a command inside it reads "anested
    // textb". None of the documents sets a flag, which is why the expected object leaves the flags
    // at their defaults.
    const std::vector<std::string> documents = {
        command("<message>outer</message><xmlData><command><message>inner</message>"
                "<targetID>t</targetID></command></xmlData><targetID>u</targetID>"),
        command("<xmlData><command><message>inner</message></command></xmlData>"
                "<message>outer</message>"),
        "<command xmlns=\"urn:x\"><message>m</message><xmlData><a/></xmlData></command>",
        command("<p:message xmlns:p=\"urn:p\">p</p:message><message xmlns=\"urn:q\">q</message>"
                "<message>m</message>"),
        "<wrap><command><message>one</message></command><command><message>two</message>"
        "<sourceID>s</sourceID></command></wrap>",
        "<!-- head --><?pi head?>" +
            command("<!-- c --><?pi x?><message>m</message><xmlData><!-- note --><a/></xmlData>"),
        command("<message><![CDATA[a<b & c]]></message><xmlData><![CDATA[x<y]]></xmlData>"),
        command("<message>a<command>nested text</command>b</message>"),
        command("text<message>m</message>tail"),
    };
    for (const std::string &xml : documents) {
        SCOPED_TRACE(xml);
        TamberUtils::XMLParser parser;
        ASSERT_TRUE(parser.initWithXMLString(xml));
        MessageObject want;
        std::string *const texts[] = {&want.requestID,     &want.targetType,       &want.targetID,
                                      &want.targetVersion, &want.targetInstanceID, &want.sourceID,
                                      &want.sourceVersion, &want.sourceInstanceID, &want.message};
        // Counts on a query without a match leaving its target untouched, so that targetType keeps
        // "Invalid" when the document has no such element.
        for (size_t i = 0; i < std::size(names); ++i)
            parser.stringValueForXQuery(std::string("//command/") + names[i], *texts[i]);
        // The node tests false if there is no xmlData element, and the expected payload then stays
        // empty.
        if (TamberUtils::XMLNode payload = parser.getNodeForXQuery("//command/xmlData"))
            parser.getNodeFirstChildString(payload, want.xmlData);
        expectSameFields(MessageObject(xml), want);
    }
}

// Other tests build their expected values from a default object, so a changed default would shift
// both sides of their comparisons. Here the values are pinned directly. The two that are not empty
// or false are targetType and enableLog.
TEST(MessageObjectRead, DefaultsAreThoseOfAnEmptyCommand) {
    MessageObject m;
    EXPECT_EQ(m.targetType, "Invalid");
    EXPECT_TRUE(m.targetID.empty());
    EXPECT_TRUE(m.message.empty());
    EXPECT_TRUE(m.xmlData.empty());
    EXPECT_FALSE(m.isAsync);
    EXPECT_TRUE(m.enableLog);
    EXPECT_FALSE(m.mainThread);
    EXPECT_FALSE(m.isMsgExternal);
}

// Parses a written document and answers queries on it.
struct Written {
    // The text is kept next to the parser so that failures can print it. Check parsed before
    // asking for values, as the queries mean nothing on a document that failed to load.
    explicit Written(const MessageObject &m) : xml(m.ConvertToXMLString()) {
        parsed = parser.initWithXMLString(xml);
    }
    // Returns a marker for a query without a result, so that a missing element can be told from an
    // empty one.
    std::string value(const std::string &query) {
        std::string out;
        return parser.stringValueForXQuery(query, out) ? out : "<absent>";
    }
    // The count starts at 0 and is the only result used; the returned node list is ignored.
    int count(const std::string &query) {
        int32_t n = 0;
        parser.getNodeListForXQuery(query, &n);
        return n;
    }
    std::string xml;
    TamberUtils::XMLParser parser;
    bool parsed = false;
};

TEST(MessageObjectWrite, FieldsFlagsAndPayloadForms) {
    // One object serves all rows and only its payload changes. The three flags set here are the
    // opposite of their defaults, while mainThread keeps its default to show that false is written
    // out as well.
    MessageObject m;
    m.requestID = "r";
    m.message = "m";
    m.isAsync = true;
    m.enableLog = false;
    m.isMsgExternal = true;

    struct Row {
        const char *name;
        std::string payload;
        std::function<void(Written &)> check;
    } rows[] = {
        {"element payload", "<p q=\"1\"/>",
         [](Written &w) {
             // A payload that parses as a single element is embedded as real XML, so queries can
             // reach inside it.
             EXPECT_EQ(w.count("/command/xmlData/*"), 1);
             EXPECT_EQ(w.value("/command/xmlData/p/@q"), "1");
         }},
        {"text payload", "a < b & c",
         [](Written &w) {
             // Anything else is written as text with its special characters escaped. Reading the
             // string value undoes the escaping and gives back the original payload.
             EXPECT_NE(w.xml.find("a &lt; b &amp; c"), std::string::npos) << w.xml;
             EXPECT_EQ(w.count("/command/xmlData/*"), 0);
             EXPECT_EQ(w.value("/command/xmlData"), "a < b & c");
         }},
        {"two top-level elements", "<a/><b/>",
         [](Written &w) {
             // Two elements side by side are not a well-formed document, which has exactly one
             // root. The payload is therefore written as text and has no element children.
             EXPECT_EQ(w.count("/command/xmlData/*"), 0);
             EXPECT_EQ(w.value("/command/xmlData"), "<a/><b/>");
         }},
        {"empty payload", "", [](Written &w) { EXPECT_EQ(w.count("/command/xmlData/node()"), 0); }},
    };
    for (Row &row : rows) {
        SCOPED_TRACE(row.name);
        m.xmlData = row.payload;
        Written w(m);
        ASSERT_TRUE(w.parsed) << w.xml;
        EXPECT_EQ(w.value("/command/requestID"), "r");
        EXPECT_EQ(w.value("/command/targetType"), "Invalid");
        EXPECT_EQ(w.value("/command/message"), "m");
        EXPECT_EQ(w.value("/command/isAsync"), "true");
        EXPECT_EQ(w.value("/command/enableLog"), "false");
        EXPECT_EQ(w.value("/command/mainThread"), "false");
        EXPECT_EQ(w.value("/command/isMsgExternal"), "true");
        // Nine texts, four flags and xmlData make 14. Fields that are empty, such as targetID
        // here, still get an element.
        EXPECT_EQ(w.count("/command/*"), 14);
        row.check(w);
    }
}

TEST(MessageObjectWrite, WriteThenReadKeepsEveryFieldButIsMsgExternal) {
    struct Row {
        std::string payload;
        // The two forms differ for plain text with special characters: "x & y" is escaped on
        // writing, and reading takes the node's markup, so it comes back as "x &amp; y".
        std::string readBack;  // the payload in its serialised form
    } rows[] = {
        {"<a x=\"1\"><b>t</b></a>", "<a x=\"1\"><b>t</b></a>"},
        {"plain words", "plain words"},
        {"x & y", "x &amp; y"},
        {"", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.payload);
        MessageObject original;
        // Each field gets a value other than its default, so that one lost on the way would show
        // up as a difference.
        original.targetType = "Applet";
        original.targetID = "t";
        original.targetVersion = "1.2";
        original.targetInstanceID = "ti";
        original.sourceID = "s";
        original.sourceVersion = "3";
        original.sourceInstanceID = "si";
        original.requestID = "req-7";
        original.message = "demo.note";
        original.xmlData = row.payload;
        original.isAsync = true;
        original.enableLog = false;
        original.mainThread = true;
        original.isMsgExternal = true;

        // Starts from a full copy and then applies the two permitted differences, the flag that is
        // not read back and the serialised payload.
        MessageObject want(original);
        want.isMsgExternal = false;
        want.xmlData = row.readBack;
        expectSameFields(MessageObject(original.ConvertToXMLString()), want);
    }
}

// All ten texts share the caller's pointer, which must stay valid as long as the record is used.
// Clearing the memory first sets the reserved bytes and the flags to zero, so enableLog is off
// here, unlike in a default MessageObject.
MessageStruct recordOf(const char *text) {
    MessageStruct msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.recordVersion = 2;
    msg.targetType = msg.targetID = msg.targetVersion = msg.targetInstanceID = text;
    msg.sourceID = msg.sourceVersion = msg.sourceInstanceID = text;
    msg.message = msg.xmlData = msg.requestID = text;
    return msg;
}

TEST(MessageObjectRecord, RequestIdOnlyFromVersionTwo) {
    MessageStruct msg = recordOf("x");
    // Values other than 0 and 1 are used on purpose: 7 and 2 must both read as true.
    msg.isAsync = 7;
    msg.enableLog = 0;
    msg.mainThread = 1;
    msg.isMsgExternal = 2;
    msg.requestID = "req";

    // The pointer to "req" is present in the record, but version 1 has no such field, so it must
    // be ignored. The same record yields the text as soon as its version is 2.
    msg.recordVersion = 1;
    EXPECT_EQ(MessageObject(msg).requestID, "");
    msg.recordVersion = 2;
    MessageObject m(msg);
    EXPECT_EQ(m.requestID, "req");
    EXPECT_EQ(m.message, "x");
    EXPECT_TRUE(m.isAsync);
    EXPECT_FALSE(m.enableLog);
    EXPECT_TRUE(m.mainThread);
    EXPECT_TRUE(m.isMsgExternal);
    msg.requestID = nullptr;
    EXPECT_EQ(MessageObject(msg).requestID, "");
}

TEST(MessageObjectRecord, ConversionPointsIntoTheObjectAndZeroesPadding) {
    MessageStruct source = recordOf("v");
    // The source has version 1, but the converted record is expected to carry version 2 all the
    // same. The version describes the layout being written and is not taken over from the source.
    source.recordVersion = 1;
    MessageObject m(source);
    m.isAsync = true;
    m.enableLog = false;
    m.requestID = "r";

    MessageStruct *out = m.convertToMessageStruct();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->recordVersion, 2);
    // These comparisons are between addresses and not texts. The record borrows the object's
    // strings, so it is usable only while the object lives and the strings are unchanged.
    EXPECT_EQ(out->message, m.message.c_str());
    EXPECT_EQ(out->xmlData, m.xmlData.c_str());
    EXPECT_EQ(out->requestID, m.requestID.c_str());
    EXPECT_STREQ(out->targetType, "v");
    EXPECT_EQ(out->isAsync, 1);
    EXPECT_EQ(out->enableLog, 0);
    EXPECT_EQ(out->mainThread, 0);
    EXPECT_EQ(out->isMsgExternal, 0);
    EXPECT_EQ(out->reserved0, 0);
    // The combined value is zero only if all three bytes are.
    EXPECT_EQ(out->reserved1[0] | out->reserved1[1] | out->reserved1[2], 0);
    // The object owns a single record, so a pointer kept from an earlier call sees the new
    // contents.
    EXPECT_EQ(m.convertToMessageStruct(), out) << "a later call rewrites the same record";
}

TEST(MessageObjectRecord, CopiesAndAssignmentsNeverShareARecord) {
    MessageObject a;
    a.message = "a";
    MessageStruct *recordA = a.convertToMessageStruct();

    // The source already has a record when it is copied. Copying that pointer along with the
    // fields would make both objects write to one record, and recordA would then read "copy".
    MessageObject copy(a);
    copy.message = "copy";
    MessageStruct *recordCopy = copy.convertToMessageStruct();
    EXPECT_NE(recordCopy, recordA);
    EXPECT_STREQ(recordA->message, "a");
    EXPECT_STREQ(recordCopy->message, "copy");

    MessageObject b;
    b.requestID = "rb";
    MessageStruct *recordB = b.convertToMessageStruct();
    // The target has its own record and a requestID at this point. Assignment replaces the text,
    // even with an empty one, but must leave the record pointer alone.
    b = copy;
    EXPECT_EQ(b.message, "copy");
    EXPECT_EQ(b.requestID, "");
    EXPECT_EQ(b.convertToMessageStruct(), recordB) << "assignment keeps its own record";
    // Converting b just before this must not have written into the record that belongs to copy.
    EXPECT_STREQ(recordCopy->message, "copy");
}

// A reused object: assigning a record gives exactly what a fresh copy of
// that record holds, whatever the object held before.
TEST(MessageObjectRecord, AssignOverAUsedObjectEqualsAFreshCopy) {
    // The long text makes the strings allocate storage, and the flags are set opposite to their
    // defaults. Anything that assign fails to overwrite then shows up in the comparison.
    MessageObject used(recordOf("an earlier, much longer text that needs storage of its own"));
    used.requestID = "old request";
    used.isAsync = used.mainThread = used.isMsgExternal = true;
    used.enableLog = false;

    MessageStruct plain = recordOf("x");
    MessageStruct versionOne = recordOf("y");
    // The record still carries a requestID pointer to "y", which has to be ignored for this
    // version. The leftover "x" from the previous round must vanish too.
    versionOne.recordVersion = 1;
    versionOne.enableLog = 1;
    MessageStruct withNulls = recordOf("z");
    withNulls.targetType = withNulls.targetID = withNulls.xmlData = withNulls.requestID = nullptr;
    for (const MessageStruct *record : {&plain, &versionOne, &withNulls}) {
        // The same object is used for all records, so each assignment runs over the contents left
        // by the one before.
        used.assign(*record);
        expectSameFields(used, MessageObject(*record));
    }
    // Relies on the record with null pointers being last: a null targetType must restore the
    // default and not keep the "y" of the previous record.
    EXPECT_EQ(used.targetType, "Invalid");

    // From the object's own record: every text points into the object itself.
    MessageObject self(recordOf("self"));
    self.message = "a name";
    // The snapshot has to be taken first, because the object is both source and target of the
    // assignment. If assign cleared or moved a string before reading it, the record's pointers
    // would lead to changed text.
    const MessageObject before(self);
    self.assign(*self.convertToMessageStruct());
    expectSameFields(self, before);
}

TEST(MessageObjectRecord, ResetGivesTheDefaults) {
    // Texts and flags alike start away from their defaults, so that a field forgotten by reset
    // would be seen.
    MessageObject m(recordOf("t"));
    m.isAsync = m.mainThread = m.isMsgExternal = true;
    m.enableLog = false;
    m.reset();
    expectSameFields(m, MessageObject());
}

TEST(MessageObjectRecord, ValidityNeedsTheNineTexts) {
    EXPECT_FALSE(MessageObject::IsValidMessageStruct(nullptr));
    MessageStruct msg = recordOf("");
    EXPECT_TRUE(MessageObject::IsValidMessageStruct(&msg)) << "empty texts are valid";
    // Leaves the nine required texts in place and spoils only what the check disregards, a null
    // requestID and a negative version.
    msg.requestID = nullptr;
    msg.recordVersion = -5;
    EXPECT_TRUE(MessageObject::IsValidMessageStruct(&msg)) << "requestID and version not checked";

    // Pointers to members let one loop address each required field in turn. The list names nine
    // fields and leaves out requestID.
    const char *MessageStruct::*const texts[] = {
        &MessageStruct::targetType,       &MessageStruct::targetID, &MessageStruct::targetVersion,
        &MessageStruct::targetInstanceID, &MessageStruct::sourceID, &MessageStruct::sourceVersion,
        &MessageStruct::sourceInstanceID, &MessageStruct::message,  &MessageStruct::xmlData,
    };
    for (auto field : texts) {
        // A new record on each pass keeps exactly one text null, so a field missing from the check
        // can't hide behind another.
        MessageStruct broken = recordOf("");
        broken.*field = nullptr;
        EXPECT_FALSE(MessageObject::IsValidMessageStruct(&broken));
    }
}

using plexor_test::RecordAtPageEnd;
constexpr size_t kVersionOneSize = plexor_test::kVersionOneRecordSize;

// The size is the number of bytes given to the placed record, so it has to match what a sender of
// that version would supply.
struct RecordVersionCase {
    int32_t version;
    size_t size;
    const char *requestID;  // expected
    bool isMsgExternal;     // expected
};

// Versions below 2, including 0 and negative ones, are treated as the short record without
// requestID and isMsgExternal. A higher version such as 3 is read like version 2.
const RecordVersionCase kRecordVersionCases[] = {
    {1, kVersionOneSize, "", false},           {0, kVersionOneSize, "", false},
    {-3, kVersionOneSize, "", false},          {2, sizeof(MessageStruct), "req-7", true},
    {3, sizeof(MessageStruct), "req-7", true},
};

// Sets requestID and isMsgExternal whatever the version, so that a reader that ignored the version
// would not get the expected empty text and false.
MessageStruct recordOfVersion(int32_t version) {
    MessageStruct fields = recordOf("t");
    fields.recordVersion = version;
    fields.message = "demo.note";
    fields.xmlData = "<n/>";
    fields.requestID = "req-7";
    fields.isAsync = 1;
    fields.mainThread = 1;
    fields.isMsgExternal = 1;
    return fields;
}

TEST(MessageViewRecord, ReadsOnlyTheFieldsTheVersionHas) {
    for (const RecordVersionCase &c : kRecordVersionCases) {
        SCOPED_TRACE("version " + std::to_string(c.version));
        // A short record is placed with the smaller size only, even though the source structure is
        // full length. The reader must check the version before touching the later fields.
        RecordAtPageEnd placed(recordOfVersion(c.version), c.size);
        ASSERT_NE(placed.get(), nullptr);

        const MessageView view = MessageView::ofRecord(placed.get());
        EXPECT_EQ(view.requestID, c.requestID);
        EXPECT_EQ(view.isMsgExternal, c.isMsgExternal);
        EXPECT_EQ(view.message, "demo.note");
        EXPECT_EQ(view.targetType, "t");
        EXPECT_TRUE(view.isAsync);
        EXPECT_TRUE(view.mainThread);

        // A record can be turned into an object directly or by way of a view. Both paths must
        // apply the same version rule and give equal fields.
        const MessageObject copy(*placed.get());
        EXPECT_EQ(copy.requestID, c.requestID);
        EXPECT_EQ(copy.isMsgExternal, c.isMsgExternal);
        expectSameFields(copy, MessageObject(view));
    }
}

TEST(MessageViewRecord, NullTextsGiveTheDefaultsAndAnObjectViewsItsOwnTexts) {
    MessageStruct fields = recordOf("x");
    fields.targetType = fields.sourceID = fields.requestID = nullptr;
    // The view reads the record in place, so the record's texts have to outlive it. Null texts
    // appear as the default values, "Invalid" for targetType and empty for the others.
    const MessageView view = MessageView::ofRecord(&fields);
    EXPECT_EQ(view.targetType, "Invalid");
    EXPECT_EQ(view.sourceID, "");
    EXPECT_EQ(view.requestID, "");
    EXPECT_EQ(view.targetID, "x");

    MessageObject object(fields);
    object.xmlData = "<payload/>";
    const MessageView ofObject = MessageView::of(object);
    // Equal addresses show that the view refers to the object's own string, so changing or
    // destroying the object would invalidate it.
    EXPECT_EQ(ofObject.xmlData.data(), object.xmlData.c_str()) << "no copy";
    // Reading one position past the view's end is valid here because it covers a whole
    // std::string, which ends in a null character. The text can therefore be handed on as a C
    // string without copying.
    EXPECT_EQ(ofObject.xmlData.data()[ofObject.xmlData.size()], '\0');
    expectSameFields(MessageObject(ofObject), object);
}

}  // namespace
