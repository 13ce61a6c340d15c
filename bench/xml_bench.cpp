// The plug-in's XML handling beside bare libxml2 doing the same work:
//
// - a MessageObject built from a command document against a parse of the
//   same text with the parser's options and nothing else;
// - XMLParser's parse (with its watch for entities and its quiet error
//   handlers) against that bare parse;
// - the queries MessageObject asks of one XMLParser (the parser built once)
//   against the same queries compiled once and evaluated on one reused
//   XPath context, each taking the string value of the first node found.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <string>
#include <vector>

#include "BenchSupport.h"
#include "messaging/MessageObject.h"
#include "utils/XMLParser.h"

namespace {

using plexor_bench::GoalKind;
using plexor_bench::RatioKind;

// The queries MessageObject makes of a command document, in its order.
const char *const kQueries[] = {
    "//command/requestID",     "//command/targetType",       "//command/targetID",
    "//command/targetVersion", "//command/targetInstanceID", "//command/sourceID",
    "//command/sourceVersion", "//command/sourceInstanceID", "//command/message",
    "//command/xmlData",       "//command/isAsync",          "//command/enableLog",
    "//command/mainThread",
};

// An ordinary message between two applets, with a small payload, as the
// plug-in writes it.
const std::string &commandText() {
    static const std::string text = [] {
        MessageObject message;
        message.requestID = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
        message.targetType = "Applet";
        message.targetID = "com.quillon.viewer";
        message.targetVersion = "4.2.0";
        message.targetInstanceID = "2";
        message.sourceID = "com.quillon.editor";
        message.sourceVersion = "4.2.0";
        message.sourceInstanceID = "1";
        message.message = "ORBC.Editor.documentSaved";
        message.xmlData =
            "<document><path>/Users/someone/Documents/report.txt</path><size>18342</size>"
            "<modified>2014-05-06T13:45:12Z</modified></document>";
        message.isAsync = true;
        return message.ConvertToXMLString();
    }();
    return text;
}

void BM_MessageObjectFromCommand(benchmark::State &state) {
    const std::string &text = commandText();
    for (auto _ : state) {
        MessageObject message(text);
        benchmark::DoNotOptimize(message.message.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BareParse(benchmark::State &state) {
    const std::string &text = commandText();
    for (auto _ : state) {
        xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                      TamberUtils::XMLParser::kParseOptions);
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ParserParse(benchmark::State &state) {
    const std::string &text = commandText();
    for (auto _ : state) {
        TamberUtils::XMLParser parser;
        benchmark::DoNotOptimize(parser.initWithXMLString(text));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ParserQueries(benchmark::State &state) {
    TamberUtils::XMLParser parser;
    if (!parser.initWithXMLString(commandText())) {
        state.SkipWithError("the command document did not parse");
        return;
    }
    std::string value;
    for (auto _ : state)
        for (const char *query : kQueries) {
            parser.stringValueForXQuery(query, value);
            benchmark::DoNotOptimize(value.data());
        }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(std::size(kQueries)));
}

void BM_PrecompiledQueries(benchmark::State &state) {
    const std::string &text = commandText();
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                  TamberUtils::XMLParser::kParseOptions);
    xmlXPathContextPtr context = doc ? xmlXPathNewContext(doc) : nullptr;
    std::vector<xmlXPathCompExprPtr> compiled;
    for (const char *query : kQueries)
        compiled.push_back(xmlXPathCompile(reinterpret_cast<const xmlChar *>(query)));
    std::string value;
    for (auto _ : state)
        for (xmlXPathCompExprPtr expression : compiled) {
            context->node = reinterpret_cast<xmlNodePtr>(doc);
            xmlXPathObjectPtr result = xmlXPathCompiledEval(expression, context);
            if (result && result->nodesetval && result->nodesetval->nodeNr > 0) {
                xmlChar *text = xmlXPathCastNodeToString(result->nodesetval->nodeTab[0]);
                value.assign(reinterpret_cast<const char *>(text));
                xmlFree(text);
            }
            xmlXPathFreeObject(result);
            benchmark::DoNotOptimize(value.data());
        }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(std::size(kQueries)));
    for (xmlXPathCompExprPtr expression : compiled)
        xmlXPathFreeCompExpr(expression);
    xmlXPathFreeContext(context);
    xmlFreeDoc(doc);
}

BENCHMARK(BM_MessageObjectFromCommand);
BENCHMARK(BM_BareParse);
BENCHMARK(BM_ParserParse);
BENCHMARK(BM_ParserQueries);
BENCHMARK(BM_PrecompiledQueries);

PLEXOR_BENCH_RATIO("MessageObject from a command document / bare parse",
                   "BM_MessageObjectFromCommand", "BM_BareParse", RatioKind::kCost,
                   GoalKind::kAtMost, 1.5);
PLEXOR_BENCH_RATIO("XMLParser parse / bare parse", "BM_ParserParse", "BM_BareParse",
                   RatioKind::kCost, GoalKind::kAtMost, 1.2);
PLEXOR_BENCH_RATIO("XMLParser queries / precompiled on a reused context", "BM_ParserQueries",
                   "BM_PrecompiledQueries", RatioKind::kCost, GoalKind::kAtMost, 1.5);

}  // namespace

int main(int argc, char **argv) {
    return plexor_bench::benchMain(argc, argv);
}
