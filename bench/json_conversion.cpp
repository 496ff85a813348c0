// json_conversion: Google Benchmark of Xml2Json::convert on update-service reply documents of about
// 2 KiB, 20 KiB and 200 KiB, beside pugixml parsing the very same documents in the same run. Bytes per
// second count the XML input, so the two rates compare directly and equal rates across sizes mean work
// linear in size. The documents are action-history replies as the sample service writes them (plain
// elements, the one-pass route), and the same replies with attributes and empty-element tags (the
// passes).
#include <benchmark/benchmark.h>

#include <pugixml.hpp>

#include <cstdio>
#include <string>

#include "json/Xml2Json.h"

namespace {

enum DocumentKind { Plain = 0, WithAttributes = 1 };

// One action as the sample service writes it, or with its id and type as attributes and its result as
// an empty-element tag.
std::string action(int index, DocumentKind kind) {
    const std::string id = std::to_string(index);
    const std::string type = index % 3 == 0 ? "install" : "download";
    const std::string time = "<time>2026-12-" + std::to_string(10 + index % 18) +
                             "T08:" + std::to_string(10 + index % 50) + ":00Z</time>";
    const std::string rest = "<updateItemId>ORV-" + std::to_string(100 + index % 5) +
                             "</updateItemId><title>Orvik &amp; " + "Security Update " + id +
                             "</title><version>7." + id + "</version>";
    const std::string details = "<details>Finished in " + id + " s; &quot;restart&quot; not needed</details>";
    if (kind == Plain) {
        return "<Action><id>" + id + "</id>" + time + "<type>" + type + "</type>" + rest +
               "<result>succeeded</result>" + details + "</Action>";
    }
    return "<Action id=\"" + id + "\" type=\"" + type + "\">" + time + rest +
           "<result value=\"succeeded\" />" + details + "</Action>";
}

// A reply of at least `bytes` bytes: the status, the history header and as many actions as it takes.
std::string replyDocument(size_t bytes, DocumentKind kind) {
    std::string actions;
    int count = 0;
    const std::string head =
        "<Response><Status><statusCode>0</statusCode><statusMessage>Success</statusMessage></Status>"
        "<ActionHistory><total>500</total><from>0</from><count>COUNT</count><filter>all</filter>"
        "<sort>newest</sort></ActionHistory><Actions>";
    const std::string tail = "</Actions></Response>";
    while (head.size() + actions.size() + tail.size() < bytes) actions += action(count++, kind);
    std::string document = head + actions + tail;
    document.replace(document.find("COUNT"), 5, std::to_string(count));
    return document;
}

const size_t kSizes[] = {2 * 1024, 20 * 1024, 200 * 1024};

void convertWithXml2Json(benchmark::State& state) {
    const std::string document =
        replyDocument(static_cast<size_t>(state.range(0)), static_cast<DocumentKind>(state.range(1)));
    Xml2Json converter;
    size_t jsonBytes = 0;
    for (auto _ : state) {
        std::string json = converter.convert(document);
        jsonBytes = json.size();
        benchmark::DoNotOptimize(json);
    }
    if (jsonBytes == 0) state.SkipWithError("the converter gave no JSON");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document.size()));
    state.counters["xml_bytes"] = static_cast<double>(document.size());
    state.counters["json_bytes"] = static_cast<double>(jsonBytes);
}

void parseWithPugixml(benchmark::State& state) {
    const std::string document =
        replyDocument(static_cast<size_t>(state.range(0)), static_cast<DocumentKind>(state.range(1)));
    for (auto _ : state) {
        pugi::xml_document tree;
        const pugi::xml_parse_result result = tree.load_buffer(document.data(), document.size());
        if (!result) state.SkipWithError("pugixml refused the document");
        benchmark::DoNotOptimize(tree);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document.size()));
    state.counters["xml_bytes"] = static_cast<double>(document.size());
}

// Every size of each kind of document.
void everyDocument(benchmark::internal::Benchmark* benchmark) {
    for (const int kind : {Plain, WithAttributes}) {
        for (const size_t size : kSizes) benchmark->Args({static_cast<int64_t>(size), kind});
    }
}

}  // namespace

BENCHMARK(convertWithXml2Json)->Apply(everyDocument);
BENCHMARK(parseWithPugixml)->Apply(everyDocument);

BENCHMARK_MAIN();
