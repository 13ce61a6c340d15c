// Chart: the sequence chart of a session (see Chart.h).
#include "Chart.h"
#include "Utf8.h"
#include "XmlText.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace plexor_host {

namespace {

// The drawing is built in SVG user units from these constants, and a few offsets in svg() rely on
// them. A head box starts at 16 and is kHeadHeight - 20 = 26 high, so it ends at 42, which is
// where the lifeline's kHeadHeight - 4 begins. Change them together.
const int kColumn = 170;     // distance of lifelines
const int kMargin = 20;      // left and right of the outer lifelines
const int kHeadHeight = 46;  // lifeline heads
const int kRow = 30;         // distance of arrows
const int kPageGap = 40;     // between pages
// Label characters allowed per column an arrow spans; svg() scales it with the arrow's length.
const size_t kLabelChars = 28;

// These names carry no "applet " or "app " prefix, so an applet whose ID is "plug-in" gets a
// lifeline of its own, "applet plug-in", and is not merged with this one. svg() also tells the
// kinds apart by the prefix.
const char *const kHost = "host";
const char *const kPlugin = "plug-in";
const char *const kEveryApplication = "framework";

// `text` as XML character data: markup escaped, control characters and
// bytes that are not UTF-8 replaced by U+FFFD.
std::string xmlText(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t length = utf8Length(text, i);
        // U+FFFE and U+FFFF are UTF-8 but not XML characters.
        bool ok = length != 0 && !(length == 3 && text.compare(i, 2, "\xEF\xBF") == 0 &&
                                   (text[i + 2] == '\xBE' || text[i + 2] == '\xBF'));
        if (!ok) {
            // Only one byte is given up, so reading resumes at the very next byte and valid text
            // after a damaged sequence is kept.
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        if (length > 1) {
            out.append(text, i, length);
            i += length;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!appendXmlEntity(out, text[i])) {
            // Newline and tab stay because payloads show them in tooltips. A carriage return is
            // replaced like the other control characters.
            if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F)
                out += "\xEF\xBF\xBD";
            else
                out += text[i];
        }
        ++i;
    }
    return out;
}

// At most `limit` characters (UTF-8 sequences counted once), "..." marking a cut.
std::string clipped(const std::string &text, size_t limit) {
    // Continuation bytes (10xxxxxx) are passed over, so a cut falls just before a lead byte and
    // never splits a sequence. With limit 3, "abc" comes back whole and "abcd" becomes "abc...":
    // the dots come on top of the limit. Callers clip before xmlText, since clipping afterwards
    // could cut an entity in half.
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars++ == limit) return text.substr(0, i) + "...";
    }
    return text;
}

// An absent field and an empty one look the same here; code that must tell them apart, as the
// "result" branch of add does, has to search the event itself.
std::string field(const Chart::Event &event, const char *key) {
    auto it = event.find(key);
    return it != event.end() ? it->second : std::string();
}

}  // namespace

// Returns the column of `name`, adding one on the right at its first use. Lifelines are only ever
// appended, so the indexes stored in earlier arrows stay valid.
size_t Chart::lifeline(const std::string &name) {
    auto it = std::find(mLifelines.begin(), mLifelines.end(), name);
    if (it != mLifelines.end()) return static_cast<size_t>(it - mLifelines.begin());
    mLifelines.push_back(name);
    return mLifelines.size() - 1;
}

void Chart::add(const Event &event) {
    // Seeding these two first fixes the host in column 0 and the plug-in in column 1, whichever
    // record comes first.
    if (mLifelines.empty()) {
        lifeline(kHost);
        lifeline(kPlugin);
    }
    const std::string kind = field(event, "event");
    Arrow arrow;
    // The arrow takes the line of the latest "step" event. A step draws nothing itself; it only
    // sets mLine for the arrows that follow, so it has to arrive before them.
    arrow.line = mLine;
    if (kind == "step") {
        mLine = field(event, "line");
        return;
    }
    if (kind == "processMessage") {
        std::string source = field(event, "sourceID");
        // An empty source and the literal "host" both mean the host. The lifeline name is
        // remembered because a "result" event is drawn back to the sender of the latest
        // processMessage and its own fields are not asked for one.
        mLastSender = source.empty() || source == kHost ? kHost : "applet " + source;
        arrow.from = lifeline(mLastSender);
        arrow.to = lifeline(kPlugin);
        arrow.label = field(event, "message");
        arrow.payload = field(event, "xmlData");
    } else if (kind == "host") {
        std::string target = field(event, "targetID");
        arrow.from = lifeline(kPlugin);
        arrow.to = lifeline(target.empty() ? std::string(kHost) : "applet " + target);
        arrow.label = field(event, "message");
        arrow.payload = field(event, "xmlData");
    } else if (kind == "deliver") {
        std::string app = field(event, "appID");
        arrow.from = lifeline(app.empty() ? std::string(kEveryApplication) : "app " + app);
        arrow.to = lifeline(kPlugin);
        arrow.label = field(event, "name");
        arrow.payload = field(event, "data");
    } else if (kind == "framework") {
        std::string app = field(event, "appID");
        arrow.from = lifeline(kPlugin);
        arrow.to = lifeline(app.empty() ? std::string(kEveryApplication) : "app " + app);
        arrow.label = field(event, "name");
        arrow.payload = field(event, "data");
    } else if (kind == "result" && field(event, "call") == "processMessage") {
        auto value = event.find("value");
        // A null answer is known by a missing "value" or by "valueIsNull" set to "1", the form
        // JsonLine gives a JSON null. An empty string is therefore an ordinary reply, labelled
        // with two quotes.
        bool isNull = value == event.end() || field(event, "valueIsNull") == "1";
        std::string text = isNull ? std::string() : value->second;
        std::string lower = text;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        arrow.from = lifeline(kPlugin);
        arrow.to = lifeline(mLastSender.empty() ? std::string(kHost) : mLastSender);
        // The rfind with position 0 is a prefix test on the lower-cased text: "Failed: no target"
        // is a refusal, "not failed" is a reply. The quotes in the label keep an answer with the
        // text "null" distinct from a real null.
        arrow.kind = isNull || lower.rfind("fail", 0) == 0 ? Kind::Refusal : Kind::Reply;
        arrow.label = isNull ? std::string("null") : "\"" + text + "\"";
        // For a reply the payload equals the label on purpose: svg() then leaves it out of the
        // tooltip and does not show the same text twice.
        arrow.payload = arrow.kind == Kind::Refusal ? "refused: " + arrow.label : arrow.label;
    } else {
        return;
    }
    mArrows.push_back(std::move(arrow));
}

std::string Chart::svg() const {
    // A chart without events still gets the two fixed lifelines, and at least one page, so the
    // result is a complete drawing with no arrows. The count is rounded up: 60 arrows give (60 +
    // 59) / 60 = 1 page, 61 give 2.
    std::vector<std::string> names = mLifelines;
    if (names.empty()) names = {kHost, kPlugin};
    const size_t pages =
        std::max<size_t>(1, (mArrows.size() + kArrowsPerPage - 1) / kArrowsPerPage);
    const int width = kMargin * 2 + kColumn * static_cast<int>(names.size());
    // A page is its heads, one row per arrow and one spare row at the foot. With 61 arrows page 0
    // is 46 + 30 * 61 = 1876 high and page 1 is 46 + 30 * 2 = 106; with the gap of 40 the document
    // is 2022 high. The inner min keeps the unsigned subtraction from wrapping.
    auto pageHeight = [&](size_t page) {
        size_t first = page * kArrowsPerPage;
        size_t count = std::min(kArrowsPerPage, mArrows.size() - std::min(first, mArrows.size()));
        return kHeadHeight + kRow * (static_cast<int>(count) + 1);
    };
    int height = 0;
    for (size_t page = 0; page < pages; ++page)
        height += pageHeight(page) + (page + 1 < pages ? kPageGap : 0);
    // The centre of a column: 20 + 85 = 105 for the first lifeline, 275 for the second.
    auto x = [&](size_t index) {
        return kMargin + kColumn / 2 + kColumn * static_cast<int>(index);
    };

    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" << width
        << "\" height=\"" << height << "\" viewBox=\"0 0 " << width << " " << height
        << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
        << "<title>plexor-host session chart</title>\n"
        << "<defs>\n"
        << "<marker id=\"head\" viewBox=\"0 0 10 10\" refX=\"10\" refY=\"5\" markerWidth=\"8\" "
           "markerHeight=\"8\" orient=\"auto\"><path d=\"M0,0 L10,5 L0,10 z\" "
           "fill=\"#333\"/></marker>\n"
        << "<marker id=\"refused\" viewBox=\"0 0 10 10\" refX=\"10\" refY=\"5\" markerWidth=\"8\" "
           "markerHeight=\"8\" orient=\"auto\"><path d=\"M0,0 L10,5 L0,10 z\" "
           "fill=\"#c0392b\"/></marker>\n"
        << "</defs>\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";

    // `top` advances by the same page heights and gaps that were summed into `height`; if the two
    // sums differed, the last page would be cut off or leave a blank strip.
    int top = 0;
    for (size_t page = 0; page < pages; ++page) {
        const int bottom = top + pageHeight(page);
        out << "<g class=\"page\">\n";
        if (pages > 1)
            out << "<text x=\"4\" y=\"" << top + 12 << "\" fill=\"#888\">page " << page + 1
                << " of " << pages << "</text>\n";
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string &name = names[i];
            std::string kind = name.rfind("applet ", 0) == 0 ? "applet"
                               : name.rfind("app ", 0) == 0  ? "application"
                                                             : "";
            // Only the text up to the first space, the prefix, is dropped, so an ID that contains
            // spaces stays whole. The tooltip keeps the full name, as the box shows at most 22
            // characters.
            std::string shown = kind.empty() ? name : name.substr(name.find(' ') + 1);
            out << "<g class=\"lifeline\"><title>" << xmlText(name) << "</title>"
                << "<rect x=\"" << x(i) - kColumn / 2 + 6 << "\" y=\"" << top + 16 << "\" width=\""
                << kColumn - 12 << "\" height=\"" << kHeadHeight - 20
                << "\" rx=\"4\" fill=\"#eef2f7\" stroke=\"#4a6785\"/>"
                << "<text x=\"" << x(i) << "\" y=\"" << top + 31 << "\" text-anchor=\"middle\">"
                << xmlText(clipped(shown, 22)) << "</text>";
            if (!kind.empty())
                out << "<text x=\"" << x(i) << "\" y=\"" << top + 40
                    << "\" text-anchor=\"middle\" font-size=\"8\" fill=\"#4a6785\">" << kind
                    << "</text>";
            out << "<line x1=\"" << x(i) << "\" y1=\"" << top + kHeadHeight - 4 << "\" x2=\""
                << x(i) << "\" y2=\"" << bottom
                << "\" stroke=\"#9aa9b8\" stroke-dasharray=\"2,3\"/>"
                << "</g>\n";
        }
        size_t first = page * kArrowsPerPage;
        size_t last = std::min(mArrows.size(), first + kArrowsPerPage);
        for (size_t n = first; n < last; ++n) {
            const Arrow &arrow = mArrows[n];
            // Rows start again on every page. The first arrow lies one row below the heads, at top
            // + 76, and the sixtieth at top + 1846, one row above the foot.
            const int y = top + kHeadHeight + kRow * static_cast<int>(n - first + 1);
            const int x1 = x(arrow.from);
            const int x2 = x(arrow.to);
            const char *cls = arrow.kind == Kind::Message ? "message"
                              : arrow.kind == Kind::Reply ? "reply"
                                                          : "refusal";
            const char *colour = arrow.kind == Kind::Refusal ? "#c0392b" : "#333";
            std::string tip =
                (arrow.line.empty() ? "" : "line " + arrow.line + ": ") + arrow.label +
                (arrow.payload.empty() || arrow.payload == arrow.label ? std::string()
                                                                       : "\n" + arrow.payload);
            out << "<g class=\"arrow " << cls << "\"><title>" << xmlText(tip) << "</title>";
            out << "<line x1=\"" << x1 << "\" y1=\"" << y << "\" x2=\"" << x2 << "\" y2=\"" << y
                << "\" stroke=\"" << colour << "\" stroke-width=\"1.4\""
                << (arrow.kind == Kind::Message ? "" : " stroke-dasharray=\"6,3\"")
                << " marker-end=\"url(#" << (arrow.kind == Kind::Refusal ? "refused" : "head")
                << ")\"/>";
            // The label sits at the middle of the arrow, just above it. Its limit grows with the
            // distance: 28 characters between neighbours, 56 across two columns. add() never joins
            // a lifeline to itself, so the limit is at least 28.
            out << "<text x=\"" << (x1 + x2) / 2 << "\" y=\"" << y - 4
                << "\" text-anchor=\"middle\" font-size=\"10\" fill=\"" << colour << "\">"
                << xmlText(clipped(arrow.label,
                                   kLabelChars * (std::max(x1, x2) - std::min(x1, x2)) / kColumn))
                << "</text></g>\n";
        }
        out << "</g>\n";
        top = bottom + kPageGap;
    }
    out << "</svg>\n";
    return out.str();
}

bool Chart::writeSvg(const std::string &path, std::string &problem) const {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        problem = "cannot write the chart " + path;
        return false;
    }
    file << svg();
    // Closing before the second check flushes the buffer, so a write that fails only then, on a
    // full disk for instance, is still reported.
    file.close();
    if (!file) {
        problem = "cannot write the chart " + path;
        return false;
    }
    return true;
}

namespace {

// A reader of one JSON object a line, as plexor-host writes them: the
// top-level members with a string, number, boolean or null value are
// returned as text (null as "" with KEY "IsNull" set); nested values are
// skipped. Bounded nesting; anything malformed ends the line's reading.
class JsonLine {
public:
    // Keeps a reference, not a copy: the text must outlive the reader, so don't pass a temporary.
    explicit JsonLine(const std::string &text) : mText(text) {}

    // Fills `out` as it goes, so after false it may hold part of the members. A repeated key keeps
    // its last value, a comma before the closing brace is refused, and text after that brace is
    // not looked at.
    bool object(Chart::Event &out) {
        space();
        if (!take('{')) return false;
        space();
        if (take('}')) return true;
        while (true) {
            std::string key;
            space();
            if (!string(key)) return false;
            space();
            if (!take(':')) return false;
            space();
            if (peek() == '"') {
                std::string value;
                if (!string(value)) return false;
                out[key] = value;
            } else if (peek() == '{' || peek() == '[') {
                if (!skip(0)) return false;
            } else {
                // Numbers and booleans are taken as they are written, up to a comma, brace or
                // blank, without checking that they are valid JSON.
                size_t start = mPos;
                while (mPos < mText.size() &&
                       std::string(",} \t\r").find(mText[mPos]) == std::string::npos)
                    ++mPos;
                std::string word = mText.substr(start, mPos - start);
                if (word.empty()) return false;
                if (word == "null") {
                    out[key] = "";
                    out[key + "IsNull"] = "1";
                } else {
                    out[key] = word;
                }
            }
            space();
            if (take(',')) continue;
            return take('}');
        }
    }

private:
    // NUL stands for the end of the text, which lets callers compare without a bounds check.
    char peek() const { return mPos < mText.size() ? mText[mPos] : '\0'; }
    bool take(char c) {
        if (peek() != c) return false;
        ++mPos;
        return true;
    }
    void space() {
        while (mPos < mText.size() && std::string(" \t\r\n").find(mText[mPos]) != std::string::npos)
            ++mPos;
    }
    // Encodes one code point as UTF-8: 0x20AC becomes E2 82 AC. The caller has already joined or
    // replaced surrogates, so the largest value that arrives is 0x10FFFF.
    static void append(std::string &out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    bool hex4(unsigned &code) {
        if (mPos + 4 > mText.size()) return false;
        code = 0;
        for (int k = 0; k < 4; ++k) {
            char c = mText[mPos++];
            code <<= 4;
            if (c >= '0' && c <= '9')
                code |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                code |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                code |= static_cast<unsigned>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }
    bool string(std::string &out) {
        if (!take('"')) return false;
        while (mPos < mText.size()) {
            char c = mText[mPos++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (mPos >= mText.size()) return false;
            char e = mText[mPos++];
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    unsigned code = 0;
                    if (!hex4(code)) return false;
                    if (code >= 0xD800 && code <= 0xDBFF && mText.compare(mPos, 2, "\\u") == 0) {
                        mPos += 2;
                        unsigned low = 0;
                        if (!hex4(low)) return false;
                        if (low >= 0xDC00 && low <= 0xDFFF)
                            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                        else
                            code = 0xFFFD;
                    } else if (code >= 0xD800 && code <= 0xDFFF) {
                        code = 0xFFFD;
                    }
                    append(out, code);
                    break;
                }
                default:
                    // Covers the quote, backslash and slash, which stand for themselves; an
                    // unknown escape also yields its own letter.
                    out += e;
            }
        }
        return false;
    }
    // Must be called with the position on the opening brace or bracket. The depth limit bounds the
    // recursion, so a deeply nested line fails and does not exhaust the stack.
    bool skip(int depth) {
        if (depth > 64) return false;
        char open = peek();
        char close = open == '{' ? '}' : ']';
        ++mPos;
        while (mPos < mText.size()) {
            space();
            char c = peek();
            if (c == close) {
                ++mPos;
                return true;
            }
            if (c == '"') {
                // Strings are read properly even though they are thrown away, because a bracket
                // inside one must not close the nested value.
                std::string ignored;
                if (!string(ignored)) return false;
            } else if (c == '{' || c == '[') {
                if (!skip(depth + 1)) return false;
            } else {
                ++mPos;
            }
        }
        return false;
    }

    const std::string &mText;
    size_t mPos = 0;
};

}  // namespace

bool drawChartFromTrace(const std::string &tracePath, const std::string &svgPath,
                        std::string &problem) {
    std::ifstream in(tracePath, std::ios::binary);
    if (!in) {
        problem = "cannot read the trace " + tracePath;
        return false;
    }
    Chart chart;
    std::string text;
    // Counts blank lines too, so the number in a message matches the line in the trace.
    int number = 0;
    while (std::getline(in, text)) {
        ++number;
        // The file is opened in binary mode, so a blank line of a CRLF file arrives as a lone
        // carriage return.
        if (text.empty() || text == "\r") continue;
        // A new event for every line, so no field carries over from the one before.
        Chart::Event event;
        JsonLine reader(text);
        if (!reader.object(event)) {
            problem = tracePath + ":" + std::to_string(number) +
                      ": not a JSON object (is it the trace of plexor-host --format json?)";
            return false;
        }
        chart.add(event);
    }
    // The chart is written only after the whole trace was read; a malformed line returns earlier
    // and leaves an existing SVG as it was.
    return chart.writeSvg(svgPath, problem);
}

}  // namespace plexor_host
