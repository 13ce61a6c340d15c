// Chart: a session drawn as a sequence chart, written as plain SVG pages.
//
// One lifeline each for the host, the plug-in, every applet and every outside
// application that appears in the routed records; one arrow per record, in
// the order the records happened, labelled with the whole message name
// (wrapped over several lines where it is longer than the arrow) and with
// the payload as the arrow's tooltip (an SVG <title>). The line of the
// session step that caused an arrow stands in the left margin beside the
// step's first arrow. Replies of the plug-in to processMessage are dashed; a
// refusal (processMessage returned null or a failure, a delivery the wrapper
// could not make) is red. No script, no web font: the SVG names the generic
// sans-serif family only.
//
// Pages: a chart of up to kArrowsPerPage arrows is one SVG file, at the path
// given. A longer one is cut into pages, written as FILE-1.svg, FILE-2.svg
// ... (FILE being the path without its .svg), one SVG each with its own
// lifeline heads (only the lifelines its arrows use) and "page N of M".
// Pages break between steps: a step's arrows stay together unless the step
// alone holds more than a page. No page is larger than kMaxPagePixels in
// either direction, so every page renders in tools that refuse larger
// images. A label longer than kMaxLabelLines wrapped lines is cut there and
// says how much was left out (the tooltip keeps it whole).
//
// The events are the trace's own: Trace hands each routed record over as the
// fields of its JSON form, and drawChartFromTrace reads the same fields back
// from a saved JSON trace. addArrow takes an arrow between any two named
// lifelines, for charts of other sources (a bus capture). Every text is
// escaped for XML, and bytes that are not valid UTF-8 or are control
// characters are replaced, so any payload gives a well-formed document.
//
// Threads: add and addArrow are called under the Trace's lock (or on one
// thread); the rest on one thread.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace plexor_host {

class Chart {
public:
    using Event = std::map<std::string, std::string>;
    enum class Kind { Message, Reply, Refusal, Signal };

    static constexpr size_t kArrowsPerPage = 60;
    static constexpr int kMaxPagePixels = 30000;
    static constexpr size_t kMaxLabelLines = 40;

    // One trace event: "event" names it ("step", "processMessage", "host",
    // "deliver", "framework", "result"); other events are ignored.
    void add(const Event &event);
    // An arrow from lifeline `from` to lifeline `to`, each made on first use;
    // `step` groups arrows that must stay on one page (arrows of one step),
    // `line` is shown beside the step's first arrow when not empty.
    void addArrow(const std::string &from, const std::string &to, Kind kind,
                  const std::string &label, const std::string &payload, const std::string &line,
                  size_t step);
    size_t arrows() const { return mArrows.size(); }

    // The pages' SVG documents; one page when there is no arrow.
    std::vector<std::string> pages() const;
    // The files writeSvg writes for `path`: `path` itself for a one-page
    // chart, else FILE-1.svg ... FILE-N.svg.
    std::vector<std::string> pagePaths(const std::string &path) const;
    // Writes the pages (their paths into `written`, when given); false with
    // `problem` set when there is no arrow to draw or a file cannot be written.
    bool writeSvg(const std::string &path, std::string &problem,
                  std::vector<std::string> *written = nullptr) const;

private:
    struct Arrow {
        size_t from = 0;
        size_t to = 0;
        Kind kind = Kind::Message;
        std::string label;
        std::string payload;
        std::string line;  // of the step, when known
        size_t step = 0;
    };
    struct Page {
        size_t first = 0;  // arrows [first, last)
        size_t last = 0;
    };

    size_t lifeline(const std::string &name);
    std::vector<Page> layout() const;
    std::string pageSvg(const Page &page, size_t number, size_t count) const;

    std::vector<std::string> mLifelines;  // in order of appearance
    std::vector<Arrow> mArrows;
    std::string mLastSender;  // of the last processMessage, for its reply
    std::string mLine;        // of the step running
    size_t mStep = 0;         // steps seen so far
};

// Reads a JSON trace of plexor-host (one object a line) and writes its chart.
// `status` is 1 for a trace with nothing to draw and 2 for one that cannot be
// read or is not a trace.
bool drawChartFromTrace(const std::string &tracePath, const std::string &svgPath,
                        std::string &problem, int &status, std::vector<std::string> &written);

}  // namespace plexor_host
