// Chart: a session drawn as a sequence chart, written as plain SVG.
//
// One lifeline each for the host, the plug-in, every applet and every outside
// application that appears in the routed records; one arrow per record, in
// the order the records happened, labelled with the message name and with
// the payload as the arrow's tooltip (an SVG <title>). Replies of the
// plug-in to processMessage are dashed; a refusal (processMessage returned
// null or a failure, a delivery the wrapper could not make) is red. A long
// session is cut into pages of kArrowsPerPage arrows, one under the other,
// each with its own lifeline heads. No script, no web font: the SVG names
// the generic sans-serif family only.
//
// The events are the trace's own: Trace hands each routed record over as the
// fields of its JSON form, and drawChartFromTrace reads the same fields back
// from a saved JSON trace. Every text is escaped for XML, and bytes that are
// not valid UTF-8 or are control characters are replaced, so any payload
// gives a well-formed document.
//
// Threads: add is called under the Trace's lock; the rest on one thread.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace plexor_host {

class Chart {
public:
    using Event = std::map<std::string, std::string>;

    static constexpr size_t kArrowsPerPage = 60;

    // One trace event: "event" names it ("processMessage", "host", "deliver",
    // "framework", "result"); other events are ignored.
    void add(const Event &event);
    size_t arrows() const { return mArrows.size(); }
    bool writeSvg(const std::string &path, std::string &problem) const;
    std::string svg() const;

private:
    enum class Kind { Message, Reply, Refusal };
    struct Arrow {
        size_t from = 0;
        size_t to = 0;
        Kind kind = Kind::Message;
        std::string label;
        std::string payload;
        std::string line;  // of the step, when known
    };

    size_t lifeline(const std::string &name);

    std::vector<std::string> mLifelines;  // in order of appearance
    std::vector<Arrow> mArrows;
    std::string mLastSender;  // of the last processMessage, for its reply
    std::string mLine;        // of the step running
};

// Reads a JSON trace of plexor-host (one object a line) and writes its chart.
bool drawChartFromTrace(const std::string &tracePath, const std::string &svgPath,
                        std::string &problem);

}  // namespace plexor_host
