// Chart: the sequence chart of a session (see Chart.h).
#include "Chart.h"
#include "RegularFile.h"
#include "Utf8.h"
#include "XmlText.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

namespace plexor_host {

namespace {

// Distances are in SVG user units, which equal pixels here because the viewBox has the same size
// as the page. With two lifelines a page is 40 + 2 * 20 + 2 * 170 = 420 wide and the lifelines
// stand at x = 145 and x = 315.
const int kColumn = 170;     // distance of lifelines
const int kMargin = 20;      // left and right of the outer lifelines
const int kHeadHeight = 46;  // lifeline heads
const int kRow = 30;         // distance of arrows with one line of label
const int kLabelLine = 12;   // each further line of a label
const int kLineColumn = 40;  // the step lines, left of the lifelines
// Characters of label per column an arrow spans. layout() wraps at this width, pageSvg() at this
// width times the span.
const size_t kLabelChars = 28;

// These names are lifeline keys as well as visible text; kHost is also compared with the sourceID
// of a record, so an explicit "host" and an empty source share one lifeline.
const char *const kHost = "host";
const char *const kPlugin = "plug-in";
const char *const kEveryApplication = "framework";

// `text` as XML character data: markup escaped, control characters and
// bytes that are not UTF-8 replaced by U+FFFD.
std::string xmlText(const std::string &text) {
    // Walks by UTF-8 sequence: a valid multi-byte one is copied whole, a single byte is escaped or
    // checked as a control character.
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t length = utf8Length(text, i);
        // U+FFFE and U+FFFF are UTF-8 but not XML characters.
        bool ok = length != 0 && !(length == 3 && text.compare(i, 2, "\xEF\xBF") == 0 &&
                                   (text[i + 2] == '\xBE' || text[i + 2] == '\xBF'));
        // Only one byte is skipped, so decoding picks up again at the very next byte and a run of
        // bad bytes gives one U+FFFD for each of them.
        if (!ok) {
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
            // Newline and tab stay because tooltips hold several lines; a carriage return is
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

// `text` cut into lines of at most `width` characters (a UTF-8 sequence
// counts once), breaking after a dot, a slash, a dash, an underscore, a colon
// or a space where one falls in the last third of a line. At most `maxLines`
// lines; the last of a cut label says how many characters were left out.
std::vector<std::string> wrapped(const std::string &text, size_t width, size_t maxLines) {
    // Bytes of the form 10xxxxxx continue a character, so they start none. The end of the text is
    // added as a last entry, which lets starts[end] be read when end equals the character count.
    std::vector<size_t> starts;  // byte offset of every character
    for (size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    starts.push_back(text.size());
    const size_t chars = starts.size() - 1;
    std::vector<std::string> lines;
    size_t at = 0;  // in characters
    while (at < chars) {
        size_t end = std::min(chars, at + width);
        if (end < chars) {
            // Looks backwards for the latest break character, which stays at the end of its line.
            // With width 28 the search runs from k = 28 down to 19, so a line broken this way
            // holds 19 to 28 characters; with no break character there it is cut hard at 28.
            for (size_t k = end; k > at + width * 2 / 3; --k) {
                char c = text[starts[k - 1]];
                if (c == '.' || c == '/' || c == '-' || c == '_' || c == ':' || c == ' ') {
                    end = k;
                    break;
                }
            }
        }
        // The note is appended to the last permitted line instead of taking one of its own, so the
        // line count stays within maxLines, though that line can be wider than `width`.
        if (lines.size() + 1 == maxLines && end < chars) {
            lines.push_back(text.substr(starts[at], starts[end] - starts[at]) + "... (" +
                            std::to_string(chars - end) + " more characters)");
            return lines;
        }
        lines.push_back(text.substr(starts[at], starts[end] - starts[at]));
        at = end;
    }
    // Empty text still yields one empty line. rowHeight() subtracts one from the unsigned line
    // count and depends on this.
    if (lines.empty()) lines.emplace_back();
    return lines;
}

// A missing key and an empty value look the same to the caller; where the difference matters, as
// for a null result, add() searches the event itself.
std::string field(const Chart::Event &event, const char *key) {
    auto it = event.find(key);
    return it != event.end() ? it->second : std::string();
}

}  // namespace

// Returns the index of the name, adding it at the end when it is new. Names are neither removed
// nor reordered, so the indexes stored in arrows stay valid. The search is linear.
size_t Chart::lifeline(const std::string &name) {
    auto it = std::find(mLifelines.begin(), mLifelines.end(), name);
    if (it != mLifelines.end()) return static_cast<size_t>(it - mLifelines.begin());
    mLifelines.push_back(name);
    return mLifelines.size() - 1;
}

// `from` is looked up before `to`, so when both names are new the sender gets the column further
// left. Arrows are drawn in the order they are appended here.
void Chart::addArrow(const std::string &from, const std::string &to, Kind kind,
                     const std::string &label, const std::string &payload, const std::string &line,
                     size_t step) {
    Arrow arrow;
    arrow.from = lifeline(from);
    arrow.to = lifeline(to);
    arrow.kind = kind;
    arrow.label = label;
    arrow.payload = payload;
    arrow.line = line;
    arrow.step = step;
    mArrows.push_back(std::move(arrow));
}

// Turns one trace event into at most one arrow. It keeps state between calls: a "step" event sets
// the line and step number for the arrows after it, and a "processMessage" event sets the sender
// its result goes back to, so events must arrive in the order they happened.
void Chart::add(const Event &event) {
    // Registering these two first puts the host and the plug-in in the leftmost columns whoever
    // sends first, and gives pageSvg() its two lifelines for a page without arrows.
    if (mLifelines.empty()) {
        lifeline(kHost);
        lifeline(kPlugin);
    }
    const std::string kind = field(event, "event");
    // Draws nothing itself. Arrows seen before the first step carry step 0 and no line; a step
    // event without a "line" clears the previous one.
    if (kind == "step") {
        mLine = field(event, "line");
        ++mStep;
        return;
    }
    auto arrow = [&](const std::string &from, const std::string &to, Kind arrowKind,
                     const std::string &label, const std::string &payload) {
        addArrow(from, to, arrowKind, label, payload, mLine, mStep);
    };
    if (kind == "processMessage") {
        std::string source = field(event, "sourceID");
        // Kept for the "result" event, which is drawn back to this lifeline. One sender is held,
        // so a result is matched with the latest processMessage.
        mLastSender = source.empty() || source == kHost ? kHost : "applet " + source;
        arrow(mLastSender, kPlugin, Kind::Message, field(event, "message"),
              field(event, "xmlData"));
    } else if (kind == "host") {
        std::string target = field(event, "targetID");
        arrow(kPlugin, target.empty() ? std::string(kHost) : "applet " + target, Kind::Message,
              field(event, "message"), field(event, "xmlData"));
    } else if (kind == "deliver" || kind == "framework") {
        // Both directions build the party's name the same way, so an application that sends and
        // receives has a single lifeline; only the ends of the arrow are swapped.
        std::string app = field(event, "appID");
        std::string party = app.empty() ? std::string(kEveryApplication) : "app " + app;
        bool in = kind == "deliver";
        arrow(in ? party : kPlugin, in ? kPlugin : party, Kind::Message, field(event, "name"),
              field(event, "data"));
    } else if (kind == "result" && field(event, "call") == "processMessage") {
        // A null result arrives as an empty "value" with "valueIsNull" set to "1", so the flag has
        // to be checked to tell it from an empty answer. A missing "value" counts as null too.
        auto value = event.find("value");
        bool isNull = value == event.end() || field(event, "valueIsNull") == "1";
        std::string text = isNull ? std::string() : value->second;
        std::string lower = text;
        // The lower-case copy serves the comparison only; the label keeps the original spelling.
        // The cast to unsigned char matters because tolower is undefined for negative values other
        // than EOF.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // A value that begins with "fail" in any case is a refusal: Failed becomes a red arrow
        // labelled "Failed" in quotes, with the payload refused: "Failed". The quotes also keep an
        // empty answer apart from the unquoted null.
        Kind replyKind = isNull || lower.rfind("fail", 0) == 0 ? Kind::Refusal : Kind::Reply;
        std::string label = isNull ? std::string("null") : "\"" + text + "\"";
        // A result with no processMessage before it goes to the host. For an ordinary reply the
        // payload equals the label, which pageSvg() notices and leaves out of the tooltip.
        arrow(kPlugin, mLastSender.empty() ? std::string(kHost) : mLastSender, replyKind, label,
              replyKind == Kind::Refusal ? "refused: " + label : label);
    }
}

namespace {

// Counts at the width of one column whatever the arrow's real span, since columns are not assigned
// until a page is drawn.
size_t labelLines(const std::string &label) {
    return wrapped(label, kLabelChars, Chart::kMaxLabelLines).size();
}

// Needs at least one line, which wrapped() guarantees. One line gives 30, three give 30 + 2 * 12 =
// 54, and the limit of 40 gives 30 + 39 * 12 = 498.
int rowHeight(size_t lines) {
    return kRow + kLabelLine * static_cast<int>(lines - 1);
}

}  // namespace

// Pages in order. A step's arrows start a new page when they do not fit on
// the current one; a step larger than a page is cut where the page is full.
// Heights are counted with labels wrapped at one column, so a page drawn
// with wider arrows is never taller than counted here.
std::vector<Chart::Page> Chart::layout() const {
    std::vector<Page> pages;
    // Head plus one spare row below the last arrow, 76 in all; pageSvg() starts its height from
    // the same sum, and the two must stay equal for the page limit to hold.
    const int base = kHeadHeight + kRow;
    Page page;
    int height = base;
    // Tells whether `count` more arrows of total height `extra` would overflow the page. An empty
    // page is never full, so no empty page is closed. At the present limits the tallest page is 76
    // + 60 * 498 = 29956, just under kMaxPagePixels; raising either the arrow or the label limit
    // breaks that margin.
    auto full = [&](size_t count, int extra) {
        return page.last > page.first &&
               (page.last - page.first + count > kArrowsPerPage || height + extra > kMaxPagePixels);
    };
    auto close = [&](size_t next) {
        pages.push_back(page);
        page.first = page.last = next;
        height = base;
    };
    std::vector<int> heights(mArrows.size());
    for (size_t n = 0; n < mArrows.size(); ++n)
        heights[n] = rowHeight(labelLines(mArrows[n].label));
    for (size_t n = 0; n < mArrows.size(); ++n) {
        // At the first arrow of a step the whole step is measured. With 55 arrows on the page, a
        // step of 8 would make 63, so the page is closed and the step starts the next one. Steps
        // are found as runs of equal numbers, so arrows of one step must be added next to each
        // other.
        if (n == 0 || mArrows[n].step != mArrows[n - 1].step) {
            size_t end = n;
            int stepHeight = 0;
            while (end < mArrows.size() && mArrows[end].step == mArrows[n].step)
                stepHeight += heights[end++];
            if (full(end - n, stepHeight)) close(n);
        }
        // Reached for every arrow and takes effect inside a step too large for one page: a step of
        // 130 short arrows on a fresh page is cut into 60, 60 and 10, and the next step may still
        // join the last 10.
        if (full(1, heights[n])) close(n);
        height += heights[n];
        page.last = n + 1;
    }
    // Adds the page still being filled, or a single empty page when there are no arrows, so the
    // result has at least one entry.
    if (page.last > page.first || pages.empty()) pages.push_back(page);
    return pages;
}

// Works in two passes: the first picks the lifelines and wraps the labels, because width and
// height must be known for the opening svg tag; the second writes heads and arrows.
std::string Chart::pageSvg(const Page &page, size_t number, size_t count) const {
    // The lifelines this page's arrows use, in order of first appearance.
    std::vector<bool> used(mLifelines.size(), false);
    // Both ends of each arrow are marked, so the column lookups below hit lifelines that are on
    // the page.
    for (size_t n = page.first; n < page.last; ++n)
        used[mArrows[n].from] = used[mArrows[n].to] = true;
    if (page.first == page.last)
        for (size_t i = 0; i < std::min<size_t>(2, used.size()); ++i)
            used[i] = true;
    // Maps a lifeline's index in the session to its column on this page. If only lifelines 0, 1
    // and 5 are used, 5 gets column 2. Unused entries stay 0, which is indistinguishable from the
    // first column, so look up used lifelines only.
    std::vector<size_t> column(mLifelines.size(), 0);
    std::vector<std::string> names;
    for (size_t i = 0; i < mLifelines.size(); ++i) {
        if (!used[i]) continue;
        column[i] = names.size();
        names.push_back(mLifelines[i]);
    }
    // Reached when no event and no arrow was ever added; the page then shows the two standard
    // heads.
    if (names.empty()) names = {kHost, kPlugin};

    // A label wraps at the width of its arrow; layout() counted the lines
    // at one column's width, the most a label can take.
    std::vector<std::vector<std::string>> labels;
    int height = kHeadHeight + kRow;
    for (size_t n = page.first; n < page.last; ++n) {
        const size_t from = column[mArrows[n].from];
        const size_t to = column[mArrows[n].to];
        // Columns crossed, in either direction. An arrow to its own lifeline crosses none and is
        // given the width of one; an arrow from column 0 to column 2 may use 56 characters a line.
        const size_t span = std::max<size_t>(1, from > to ? from - to : to - from);
        labels.push_back(wrapped(mArrows[n].label, kLabelChars * span, kMaxLabelLines));
        height += rowHeight(labels.back().size());
    }
    const int width = kLineColumn + kMargin * 2 + kColumn * static_cast<int>(names.size());
    // Centre of a column.
    auto x = [&](size_t index) {
        return kLineColumn + kMargin + kColumn / 2 + kColumn * static_cast<int>(index);
    };

    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" << width
        << "\" height=\"" << height << "\" viewBox=\"0 0 " << width << " " << height
        << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
        << "<title>plexor-host session chart"
        << (count > 1 ? ", page " + std::to_string(number) + " of " + std::to_string(count) : "")
        << "</title>\n"
        << "<defs>\n"
        << "<marker id=\"head\" viewBox=\"0 0 10 10\" refX=\"10\" refY=\"5\" markerWidth=\"8\" "
           "markerHeight=\"8\" orient=\"auto\"><path d=\"M0,0 L10,5 L0,10 z\" "
           "fill=\"#333\"/></marker>\n"
        << "<marker id=\"refused\" viewBox=\"0 0 10 10\" refX=\"10\" refY=\"5\" markerWidth=\"8\" "
           "markerHeight=\"8\" orient=\"auto\"><path d=\"M0,0 L10,5 L0,10 z\" "
           "fill=\"#c0392b\"/></marker>\n"
        << "<marker id=\"signal\" viewBox=\"0 0 10 10\" refX=\"10\" refY=\"5\" markerWidth=\"8\" "
           "markerHeight=\"8\" orient=\"auto\"><path d=\"M0,0 L10,5 L0,10 z\" "
           "fill=\"#2c7a4b\"/></marker>\n"
        << "</defs>\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n"
        << "<g class=\"page\">\n";
    if (count > 1)
        out << "<text x=\"4\" y=\"12\" fill=\"#888\">page " << number << " of " << count
            << "</text>\n";
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string &name = names[i];
        // Recovers the kind from the prefix that add() put before the name. "applet x" does not
        // match "app " because of the space, so the two cannot be confused.
        std::string kind = name.rfind("applet ", 0) == 0 ? "applet"
                           : name.rfind("app ", 0) == 0  ? "application"
                                                         : "";
        std::string shown = kind.empty() ? name : name.substr(name.find(' ') + 1);
        // Two lines must fit the box, so they use a smaller font and start higher, at 27 with the
        // second at 36. The full name remains in the title above the box.
        std::vector<std::string> head = wrapped(shown, 24, 2);
        out << "<g class=\"lifeline\"><title>" << xmlText(name) << "</title>"
            << "<rect x=\"" << x(i) - kColumn / 2 + 6 << "\" y=\"16\" width=\"" << kColumn - 12
            << "\" height=\"" << kHeadHeight - 20 << "\" rx=\"4\" fill=\"#eef2f7\" "
            << "stroke=\"#4a6785\"/>"
            << "<text x=\"" << x(i) << "\" y=\"" << (head.size() > 1 ? 27 : 31)
            << "\" text-anchor=\"middle\"" << (head.size() > 1 ? " font-size=\"9\"" : "") << ">";
        for (size_t k = 0; k < head.size(); ++k)
            out << "<tspan x=\"" << x(i) << "\" dy=\"" << (k == 0 ? 0 : 9) << "\">"
                << xmlText(head[k]) << "</tspan>";
        out << "</text>";
        if (!kind.empty())
            out << "<text x=\"" << x(i) << "\" y=\"40\" text-anchor=\"middle\" font-size=\"8\" "
                << "fill=\"#4a6785\">" << kind << "</text>";
        // Starts at 42, the bottom edge of the head box (16 + 26), and runs to the foot of the
        // page.
        out << "<line x1=\"" << x(i) << "\" y1=\"" << kHeadHeight - 4 << "\" x2=\"" << x(i)
            << "\" y2=\"" << height << "\" stroke=\"#9aa9b8\" stroke-dasharray=\"2,3\"/>"
            << "</g>\n";
    }
    // The row height is added before drawing, so each arrow lies at the bottom of its row with its
    // label above. The last arrow ends up one kRow above the page's bottom edge.
    int y = kHeadHeight;
    for (size_t n = page.first; n < page.last; ++n) {
        const Arrow &arrow = mArrows[n];
        // `labels` is indexed from the start of the page, mArrows from the start of the session.
        const std::vector<std::string> &lines = labels[n - page.first];
        y += rowHeight(lines.size());
        const int x1 = x(column[arrow.from]);
        int x2 = x(column[arrow.to]);
        const char *cls = arrow.kind == Kind::Message  ? "message"
                          : arrow.kind == Kind::Reply  ? "reply"
                          : arrow.kind == Kind::Signal ? "signal"
                                                       : "refusal";
        const char *colour = arrow.kind == Kind::Refusal  ? "#c0392b"
                             : arrow.kind == Kind::Signal ? "#2c7a4b"
                                                          : "#333";
        const char *marker = arrow.kind == Kind::Refusal  ? "refused"
                             : arrow.kind == Kind::Signal ? "signal"
                                                          : "head";
        // A step continued from the previous page shows its line again at the top of this one.
        // Testing page.first first also keeps n - 1 from being evaluated at n = 0.
        const bool firstOfStep = n == page.first || mArrows[n - 1].step != arrow.step;
        if (firstOfStep && !arrow.line.empty())
            out << "<text class=\"line\" x=\"" << kLineColumn - 4 << "\" y=\"" << y + 4
                << "\" text-anchor=\"end\" font-size=\"9\" fill=\"#888\">" << xmlText(arrow.line)
                << "</text>\n";
        // Holds the label uncut, even where the drawn one ends in a count of characters left out,
        // and then the payload on a new line unless it is empty or repeats the label.
        std::string tip =
            (arrow.line.empty() ? "" : "line " + arrow.line + ": ") + arrow.label +
            (arrow.payload.empty() || arrow.payload == arrow.label ? std::string()
                                                                   : "\n" + arrow.payload);
        out << "<g class=\"arrow " << cls << "\"><title>" << xmlText(tip) << "</title>";
        // An arrow to its own lifeline is drawn as a short loop to the right.
        if (x1 == x2) x2 = x1 + kColumn / 3;
        out << "<line x1=\"" << x1 << "\" y1=\"" << y << "\" x2=\"" << x2 << "\" y2=\"" << y
            << "\" stroke=\"" << colour << "\" stroke-width=\"1.4\""
            << (arrow.kind == Kind::Message  ? ""
                : arrow.kind == Kind::Signal ? " stroke-dasharray=\"1,3\""
                                             : " stroke-dasharray=\"6,3\"")
            << " marker-end=\"url(#" << marker << ")\"/>";
        const int firstBaseline = y - 4 - kLabelLine * static_cast<int>(lines.size() - 1);
        out << "<text x=\"" << (x1 + x2) / 2 << "\" y=\"" << firstBaseline
            << "\" text-anchor=\"middle\" font-size=\"10\" fill=\"" << colour << "\">";
        for (size_t k = 0; k < lines.size(); ++k)
            out << "<tspan x=\"" << (x1 + x2) / 2 << "\" dy=\"" << (k == 0 ? 0 : kLabelLine)
                << "\">" << xmlText(lines[k]) << "</tspan>";
        out << "</text></g>\n";
    }
    out << "</g>\n</svg>\n";
    return out.str();
}

// One document per page of layout(), in the same order as pagePaths() lists the files.
std::vector<std::string> Chart::pages() const {
    std::vector<Page> layout = this->layout();
    std::vector<std::string> out;
    for (size_t i = 0; i < layout.size(); ++i)
        out.push_back(pageSvg(layout[i], i + 1, layout.size()));
    return out;
}

// Computes the layout only for its page count. For three pages "run.svg" and "run" both give
// run-1.svg to run-3.svg; for a single page the path is returned untouched, with no extension
// added.
std::vector<std::string> Chart::pagePaths(const std::string &path) const {
    const size_t count = layout().size();
    if (count <= 1) return {path};
    std::string stem = path;
    if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".svg") == 0)
        stem.resize(stem.size() - 4);
    std::vector<std::string> out;
    for (size_t i = 1; i <= count; ++i)
        out.push_back(stem + "-" + std::to_string(i) + ".svg");
    return out;
}

bool Chart::writeSvg(const std::string &path, std::string &problem,
                     std::vector<std::string> *written) const {
    // Checked before any file is opened, so an existing chart at this path is not truncated when
    // there is nothing to draw.
    if (mArrows.empty()) {
        problem = "nothing to chart: no message was routed, so there is no arrow to draw";
        return false;
    }
    // Both lists come from layout() over the same arrows, so they have equal length and share an
    // index. No arrow may be added between the two calls.
    const std::vector<std::string> paths = pagePaths(path);
    const std::vector<std::string> documents = pages();
    for (size_t i = 0; i < paths.size(); ++i) {
        std::ofstream file(paths[i], std::ios::binary | std::ios::trunc);
        if (file) file << documents[i];
        // Closing flushes the buffer, so a full disk may show up only here; the stream is
        // therefore tested after the close. An open that failed is caught by the same test.
        file.close();
        if (!file) {
            problem = "cannot write the chart " + paths[i];
            return false;
        }
        // Paths are appended as their files succeed. After a failure the earlier pages remain on
        // disk and in this list.
        if (written != nullptr) written->push_back(paths[i]);
    }
    return true;
}

namespace {

// Collects the top-level members of one JSON object whose values are
// strings, numbers, booleans or null, as text (null as "" with KEY "IsNull"
// set); nested values are skipped, and nesting deeper than kMaxDepth ends
// the parse, so a hostile line costs time and memory in its length only.
class TopLevelMembers : public nlohmann::json_sax<nlohmann::json> {
public:
    // Counts the root object as level 1, so the 65th open object or array stops the parse.
    static constexpr int kMaxDepth = 64;
    explicit TopLevelMembers(Chart::Event &out) : mOut(out) {}

    // Like the other handlers, returns false to end the parse when no object is open, so a bare
    // null, number or string is rejected as a line.
    bool null() override {
        if (mDepth == 1) {
            mOut[mKey] = "";
            mOut[mKey + "IsNull"] = "1";
        }
        return rootIsObject();
    }
    bool boolean(bool value) override { return scalar(value ? "true" : "false"); }
    bool number_integer(number_integer_t value) override { return scalar(std::to_string(value)); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(std::to_string(value)); }
    // Takes the number's own text rather than the parsed value, so 1.50 stays 1.50.
    bool number_float(number_float_t, const string_t &text) override { return scalar(text); }
    bool string(string_t &value) override { return scalar(value); }
    bool binary(binary_t &) override { return rootIsObject(); }
    bool start_object(std::size_t) override { return open(true); }
    // Keys of nested objects are ignored; otherwise they would replace the name of the top-level
    // member being read.
    bool key(string_t &value) override {
        if (mDepth == 1) mKey = value;
        return true;
    }
    bool end_object() override { return --mDepth >= 0; }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return --mDepth >= 0; }
    bool parse_error(std::size_t, const std::string &,
                     const nlohmann::detail::exception &) override {
        return false;
    }

private:
    bool rootIsObject() const { return mDepth >= 1; }
    // Everything becomes text, so a numeric "line" in the trace can be read by field() like a
    // string. Values deeper than level 1 are passed over without ending the parse.
    bool scalar(const std::string &value) {
        if (mDepth == 1) mOut[mKey] = value;
        return rootIsObject();
    }
    bool open(bool object) {
        // An array as the root is refused here, so depth 1 means being directly inside the root
        // object.
        if (mDepth == 0 && !object) return false;
        return ++mDepth <= kMaxDepth;
    }

    Chart::Event &mOut;
    std::string mKey;
    int mDepth = 0;
};

}  // namespace

// Feeds the trace line by line through TopLevelMembers into a Chart, then writes the pages. The
// first malformed line ends the work before any chart file is opened.
bool drawChartFromTrace(const std::string &tracePath, const std::string &svgPath,
                        std::string &problem, int &status, std::vector<std::string> &written) {
    // Set in advance for the early returns. It also remains 2 when the trace was fine but
    // writeSvg() fails.
    status = 2;
    std::string reason;
    const int fd = openRegularFile(tracePath, reason);
    FILE *file = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
    if (file == nullptr) {
        // fdopen failed, so the descriptor still belongs to this function. The reason is taken
        // before close, which may change errno.
        if (fd >= 0) {
            reason = std::strerror(errno);
            ::close(fd);
        }
        problem = "cannot read the trace " + tracePath + " (" + reason + ")";
        return false;
    }
    // From here the FILE owns the descriptor, and fclose releases both on every return.
    std::unique_ptr<FILE, int (*)(FILE *)> closer(file, &std::fclose);
    Chart chart;
    std::string text;
    int number = 0;
    char *line = nullptr;
    size_t capacity = 0;
    // getline allocates and may move the buffer, changing `line`. The guard therefore holds the
    // address of that pointer and frees whatever it points to at the end.
    std::unique_ptr<char *, void (*)(char **)> freeLine(&line, [](char **p) { std::free(*p); });
    ssize_t length = 0;
    while ((length = ::getline(&line, &capacity, file)) >= 0) {
        // Blank lines are counted although they are skipped, so the number in the error matches
        // the one an editor shows.
        ++number;
        text.assign(line, static_cast<size_t>(length));
        // Also strips a carriage return, so traces with Windows line ends are read.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        if (text.empty()) continue;
        Chart::Event event;
        TopLevelMembers members(event);
        if (!nlohmann::json::sax_parse(text, &members)) {
            problem = tracePath + ":" + std::to_string(number) +
                      ": not a JSON object (is it the trace of plexor-host --format json?)";
            return false;
        }
        chart.add(event);
    }
    // A trace of valid objects that produced no arrow gets status 1, apart from the unreadable
    // case. The "it is empty" wording needs a file with no lines at all; one with only blank lines
    // gets the other text.
    if (chart.arrows() == 0) {
        status = 1;
        problem = tracePath + ": nothing to chart: the trace holds no routed message (" +
                  (number == 0 ? "it is empty"
                               : "no processMessage, host, deliver or framework "
                                 "event") +
                  ")";
        return false;
    }
    if (!chart.writeSvg(svgPath, problem, &written)) return false;
    status = 0;
    return true;
}

}  // namespace plexor_host
