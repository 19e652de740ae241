// Speed and memory of the page parse, the JSON reader, the extraction trace
// and the JSON dump, each side by side with a peer on the same bytes in the
// same run:
//   html_parse/*   page::parseHtml, libxml2's HTML reader, gumbo
//   json_parse/*   json::parseJson, RapidJSON, nlohmann::ordered_json
//   extract/*      scrap::getEntryFromHtml with the two built-in rules, and the
//                  same output written with one bare fwrite + fflush per flush,
//                  by turns in each iteration
//   dump/*         the JSON structure dump, and its bare writes likewise
//   http_head/*    the reading of a response head of a million repeated
//                  short header lines, with the heap its header table holds
//   attr_table/*   page::parseHtml of one element with N distinct attributes,
//                  then a walk over its whole table; the cost per attribute
//                  should not grow with N, which attr_table/scaling measures
//                  with 1,000 and 1,000,000 attributes by turns
// Every figure includes freeing what was built. A figure that compares two
// runs (our trace and its bare writes, a small table and a large one) takes
// both in each iteration, one after the other: a shared machine's slow and
// fast spells then fall on both alike. The pages are read from the shared
// data folder (--pages=DIR to choose another).
//
//   scrap_bench [benchmark flags] [--pages=DIR]
#include <benchmark/benchmark.h>
#include <gumbo.h>
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <malloc.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "main/failure.hpp"
#include "main/fetch/fetch.hpp"
#include "main/output.hpp"
#include "main/page/page.hpp"
#include "main/rules.hpp"
#include "scrap/scrap.hpp"
#include "scrap/tree_storage.hpp"

#if __has_include("main/json/json.hpp")
#include "main/json/json.hpp"
#define SCRAP_BENCH_JSON 1
#endif
#if __has_include("main/dump.hpp")
#include "main/dump.hpp"
#define SCRAP_BENCH_DUMP 1
#endif

namespace {

struct Page {
  std::string name;  // file name without ".html"
  std::string text;
  std::string json;     // the embedded JSON text, as the extraction collects it
  double jsonHeap = 0;  // heap that our parsed JSON document holds
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Bytes the heap holds for the program right now (arenas and mapped chunks),
// and the mappings that the page tree takes for large attribute tables.
std::size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd + scrap::detail::looseBytesMapped();
}

// The heap that building something and keeping it costs: the growth of the
// heap between before build() and after it, with the result still held.
template <class Build>
double heapGrowth(Build build) {
  malloc_trim(0);
  const std::size_t before = heapInUse();
  auto kept = build();
  const std::size_t after = heapInUse();
  benchmark::DoNotOptimize(kept);
  return after > before ? static_cast<double>(after - before) : 0.0;
}

// The rule list of the program: the two built-in rules, in its order.
scrap::RuleList builtInRules() {
  scrap::RuleList rules;
  rules.push_back(mainseq::testRule());
  rules.push_back(mainseq::scriptJsonRule());
  return rules;
}

// The inner text of the first script element whose type holds
// "application/json", or "" without one.
std::string embeddedJson(const scrap::HtmlNode& root) {
  if (!root.isElement()) return {};
  for (const scrap::HtmlNode& s : scrap::findAll(root, "script")) {
    const auto& attrs = s.attrs();
    if (attrs && attrs->hasKey("type") &&
        attrs->value("type").find("application/json") != std::string::npos)
      return scrap::innerText(s);
  }
  return {};
}

// ---- output capture ---------------------------------------------------------

// What a piece of code writes, cut where it flushes: with a buffer larger
// than all of it, the stream hands its bytes on only at a flush, so each
// write that reaches the cookie is one flushed unit.
struct Capture {
  std::vector<std::string> units;
  std::size_t bytes = 0;
  std::size_t lines = 0;
};

ssize_t captureWrite(void* cookie, const char* data, std::size_t size) {
  auto* c = static_cast<Capture*>(cookie);
  c->units.emplace_back(data, size);
  c->bytes += size;
  c->lines += static_cast<std::size_t>(std::count(data, data + size, '\n'));
  return static_cast<ssize_t>(size);
}

Capture captureOutput(const std::function<void()>& run) {
  Capture capture;
  cookie_io_functions_t io{};
  io.write = captureWrite;
  FILE* f = fopencookie(&capture, "w", io);
  // Left uninitialised: only the pages written to are ever touched.
  constexpr std::size_t kBufferSize = std::size_t(256) << 20;
  std::unique_ptr<char[]> buffer(new char[kBufferSize]);
  setvbuf(f, buffer.get(), _IOFBF, kBufferSize);
  report::setStream(f);
  run();
  report::setStream(nullptr);
  fclose(f);
  return capture;
}

// The discarded standard output of the trace benchmarks: a real descriptor
// on /dev/null, so that each flush is the write the program would make.
FILE* devNull() {
  static FILE* f = std::fopen("/dev/null", "w");
  return f;
}

void setOutputCounters(benchmark::State& state, const Capture& capture) {
  state.counters["bytes"] = static_cast<double>(capture.bytes);
  state.counters["flushes"] = static_cast<double>(capture.units.size());
  state.counters["lines"] = static_cast<double>(capture.lines);
}

// The same output as fwrite + fflush per flushed unit, nothing else.
void writeBare(const Capture& capture) {
  FILE* f = devNull();
  for (const std::string& unit : capture.units) {
    std::fwrite(unit.data(), 1, unit.size(), f);
    std::fflush(f);
  }
}

// Nanoseconds that run() takes.
double timed(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

// Our trace (ours) and its bare writes by turns, once each per iteration;
// the counters give the mean time of each and the cost, our time over the
// time of the bare writes.
void oursAgainstBare(benchmark::State& state, const Capture& capture,
                     const std::function<void()>& ours) {
  double oursNs = 0;
  double bareNs = 0;
  for (auto _ : state) {
    report::setStream(devNull());
    oursNs += timed(ours);
    report::setStream(nullptr);
    bareNs += timed([&] { writeBare(capture); });
  }
  setOutputCounters(state, capture);
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = oursNs / n / 1e6;
  state.counters["bare_ms"] = bareNs / n / 1e6;
  state.counters["cost"] = oursNs / bareNs;
}

// ---- page parse -------------------------------------------------------------

void setPageCounters(benchmark::State& state, const Page& page, double heap) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.text.size()));
  state.counters["heap_MB"] = heap / 1e6;
  state.counters["heap_x_page"] = heap / static_cast<double>(page.text.size());
}

void htmlOurs(benchmark::State& state, const Page* page) {
  for (auto _ : state) {
    scrap::HtmlNode root = page::parseHtml(page->text);
    benchmark::DoNotOptimize(root);
  }
  setPageCounters(state, *page, heapGrowth([&] { return page::parseHtml(page->text); }));
}

constexpr int kLibxml2Options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                HTML_PARSE_NONET;

htmlDocPtr libxml2Parse(const Page& page) {
  return htmlReadMemory(page.text.data(), static_cast<int>(page.text.size()), nullptr, nullptr,
                        kLibxml2Options);
}

void htmlLibxml2(benchmark::State& state, const Page* page) {
  for (auto _ : state) {
    htmlDocPtr doc = libxml2Parse(*page);
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
  }
  htmlDocPtr kept = nullptr;
  const double heap = heapGrowth([&] { return kept = libxml2Parse(*page); });
  xmlFreeDoc(kept);
  setPageCounters(state, *page, heap);
}

void htmlGumbo(benchmark::State& state, const Page* page) {
  for (auto _ : state) {
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, page->text.data(),
                                                   page->text.size());
    benchmark::DoNotOptimize(output);
    gumbo_destroy_output(&kGumboDefaultOptions, output);
  }
  GumboOutput* kept = nullptr;
  const double heap = heapGrowth([&] {
    return kept = gumbo_parse_with_options(&kGumboDefaultOptions, page->text.data(),
                                           page->text.size());
  });
  gumbo_destroy_output(&kGumboDefaultOptions, kept);
  setPageCounters(state, *page, heap);
}

// ---- JSON reader --------------------------------------------------------------

void setJsonCounters(benchmark::State& state, const Page& page, double heap) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.json.size()));
  state.counters["heap_MB"] = heap / 1e6;
  state.counters["heap_x_text"] = heap / static_cast<double>(page.json.size());
}

#ifdef SCRAP_BENCH_JSON
void jsonOurs(benchmark::State& state, const Page* page) {
  for (auto _ : state) {
    json::JsonValue value = json::parseJson(page->json);
    benchmark::DoNotOptimize(value);
  }
  setJsonCounters(state, *page, page->jsonHeap);
}
#endif

void jsonRapidjson(benchmark::State& state, const Page* page) {
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(page->json.data(), page->json.size());
    if (doc.HasParseError()) {
      state.SkipWithError("RapidJSON refused the text");
      break;
    }
    benchmark::DoNotOptimize(doc);
  }
  // A document cannot be moved out of a lambda; keep it on the heap.
  setJsonCounters(state, *page, heapGrowth([&] {
                    auto doc = std::make_unique<rapidjson::Document>();
                    doc->Parse(page->json.data(), page->json.size());
                    return doc;
                  }));
}

void jsonNlohmann(benchmark::State& state, const Page* page) {
  for (auto _ : state) {
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(page->json.begin(),
                                                                 page->json.end(), nullptr, false);
    if (value.is_discarded()) {
      state.SkipWithError("nlohmann::ordered_json refused the text");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  setJsonCounters(state, *page, heapGrowth([&] {
                    return nlohmann::ordered_json::parse(page->json.begin(), page->json.end(),
                                                         nullptr, false);
                  }));
}

// ---- extraction trace and dump ------------------------------------------------

struct TracedPage {
  const Page* page;
  scrap::HtmlNode tree;
  Capture extractOutput;
#ifdef SCRAP_BENCH_JSON
  json::JsonValue document;
#endif
  Capture dumpOutput;
};

void extractTrace(benchmark::State& state, const TracedPage* traced) {
  oursAgainstBare(state, traced->extractOutput, [&] {
    scrap::RuleList rules = builtInRules();
    scrap::RuleList returned = scrap::getEntryFromHtml(rules, traced->tree);
    benchmark::DoNotOptimize(returned.data());
  });
}

#if defined(SCRAP_BENCH_JSON) && defined(SCRAP_BENCH_DUMP)
void runDump(const json::JsonValue& document) { dump::do_another_loop(document, "H"); }

void dumpTrace(benchmark::State& state, const TracedPage* traced) {
  oursAgainstBare(state, traced->dumpOutput, [&] {
    runDump(traced->document);
    report::flushPending();
  });
}
#endif

// ---- response head ------------------------------------------------------------

// A head of a million "X: v" lines under one name, and no body.
std::string repeatedLinesHead() {
  constexpr int kLines = 1000000;
  std::string head = "HTTP/1.1 200 OK\r\n";
  head.reserve(head.size() + kLines * 6 + 32);
  for (int i = 0; i < kLines; ++i) head += "X: v\r\n";
  return head + "Content-Length: 0\r\n\r\n";
}

// Reads a response from a socket pair into which a thread writes bytes.
fetch::Response readResponseOf(const std::string& bytes) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
  std::thread writer([fd = ends[1], &bytes] {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  fetch::Response response = fetch::readResponseFrom(ends[0]);
  writer.join();
  return response;
}

void headRepeatedLines(benchmark::State& state, const std::string* head) {
  for (auto _ : state) {
    fetch::Response response = readResponseOf(*head);
    benchmark::DoNotOptimize(response.headers.entries.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head->size()));
  const double heap = heapGrowth([&] { return readResponseOf(*head); });
  state.counters["heap_MB"] = heap / 1e6;
  state.counters["heap_x_head"] = heap / static_cast<double>(head->size());
}

// ---- one element with many attributes -----------------------------------------

// The attribute counts of the attr_table rows.
constexpr int kManyAttributes[] = {1000, 10000, 100000, 1000000};

// A page of one div element with n distinct attributes k0 .. k(n-1), each
// with the value v, and a text child.
std::string manyAttributesPage(int n) {
  std::string text = "<div";
  text.reserve(static_cast<std::size_t>(n) * 12 + 16);
  for (int i = 0; i < n; ++i) {
    text += " k";
    text += std::to_string(i);
    text += "=v";
  }
  text += ">x</div>";
  return text;
}

// The page parse and a walk over every pair of the element's table, in slot
// order: the bytes of the pairs walked.
std::size_t parseAndWalk(const std::string& text) {
  scrap::HtmlNode root = page::parseHtml(text);
  std::size_t bytes = 0;
  for (const scrap::AttrTable::Pair p : root.attrs()->pairs())
    bytes += p.key.size() + p.value.size();
  benchmark::DoNotOptimize(bytes);
  return bytes;
}

// parseAndWalk; the heap counter is what the parsed page holds, per
// attribute.
void attrTableParseWalk(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string text = manyAttributesPage(n);
  std::size_t walked = 0;
  for (auto _ : state) walked = parseAndWalk(text);
  if (walked == 0) state.SkipWithError("the page has no attribute table");
  state.SetItemsProcessed(state.iterations() * n);
  const double heap = heapGrowth([&] { return page::parseHtml(text); });
  state.counters["heap_MB"] = heap / 1e6;
  state.counters["heap_B_per_attr"] = heap / n;
}

// The cost per attribute of the page parse and walk with 1,000 attributes
// and with 1,000,000, by turns: in each iteration the large page once and
// the small one a thousand times. The counters give both costs and their
// ratio.
void attrTableScaling(benchmark::State& state) {
  constexpr int kSmall = 1000;
  constexpr int kLarge = 1000000;
  const std::string small = manyAttributesPage(kSmall);
  const std::string large = manyAttributesPage(kLarge);
  double smallNs = 0;
  double largeNs = 0;
  for (auto _ : state) {
    largeNs += timed([&] { parseAndWalk(large); });
    smallNs += timed([&] {
      for (int i = 0; i < kLarge / kSmall; ++i) parseAndWalk(small);
    });
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ns_per_attr_1000"] = smallNs / n / kLarge;
  state.counters["ns_per_attr_1000000"] = largeNs / n / kLarge;
  state.counters["scaling"] = largeNs / smallNs;
}

// ---- set-up -------------------------------------------------------------------

std::vector<Page> loadPages(const std::string& dir) {
  std::vector<Page> pages;
  for (const char* name : {"page-1mb", "page-8mb"}) {
    Page page;
    page.name = name;
    page.text = readFile(dir + "/" + name + ".html");
    if (page.text.empty())
      std::fprintf(stderr, "scrap_bench: no %s.html in %s\n", name, dir.c_str());
    else
      pages.push_back(std::move(page));
  }
  return pages;
}

// The tree of the trace benchmarks is built first, on a heap as fresh as the
// program's, which parses once: a tree built among the freed chunks of
// earlier parses is scattered, and every walk over it slower.
void prepare(std::vector<Page>& pages, TracedPage& traced) {
  traced.page = &pages.back();
  traced.tree = page::parseHtml(traced.page->text);
  for (Page& page : pages)
    page.json = &page == traced.page ? embeddedJson(traced.tree)
                                     : embeddedJson(page::parseHtml(page.text));
#ifdef SCRAP_BENCH_JSON
  // Measured before any other JSON parse: a released document leaves its
  // largest chunk to the next parse, which would then seem to cost nothing.
  // Smallest page first, so that each needs a larger chunk than the one
  // left spare.
  for (Page& page : pages) page.jsonHeap = heapGrowth([&] { return json::parseJson(page.json); });
#endif
  traced.extractOutput = captureOutput([&] {
    scrap::RuleList rules = builtInRules();
    scrap::getEntryFromHtml(rules, traced.tree);
  });
#if defined(SCRAP_BENCH_JSON) && defined(SCRAP_BENCH_DUMP)
  traced.document = json::parseJson(traced.page->json);
  traced.dumpOutput = captureOutput([&] {
    runDump(traced.document);
    report::flushPending();
  });
#endif
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string dir = SCRAP_BENCH_DATA;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.substr(0, 8) == "--pages=") {
      dir = std::string(arg.substr(8));
    } else {
      std::fprintf(stderr, "scrap_bench: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  xmlInitParser();

  try {
    static std::vector<Page> pages = loadPages(dir);
    if (pages.empty()) return 2;
    // The trace benchmarks run over the largest page.
    static TracedPage traced;
    prepare(pages, traced);
    for (const Page& page : pages) {
      const Page* p = &page;
      benchmark::RegisterBenchmark(("html_parse/ours/" + page.name).c_str(), htmlOurs, p);
      benchmark::RegisterBenchmark(("html_parse/libxml2/" + page.name).c_str(), htmlLibxml2, p);
      benchmark::RegisterBenchmark(("html_parse/gumbo/" + page.name).c_str(), htmlGumbo, p);
    }
    for (const Page& page : pages) {
      const Page* p = &page;
#ifdef SCRAP_BENCH_JSON
      benchmark::RegisterBenchmark(("json_parse/ours/" + page.name).c_str(), jsonOurs, p);
#endif
      benchmark::RegisterBenchmark(("json_parse/rapidjson/" + page.name).c_str(), jsonRapidjson, p);
      benchmark::RegisterBenchmark(("json_parse/nlohmann_ordered/" + page.name).c_str(),
                                   jsonNlohmann, p);
    }

    const std::string& name = traced.page->name;
    benchmark::RegisterBenchmark(("extract/ours_and_bare/" + name).c_str(), extractTrace, &traced);
#if defined(SCRAP_BENCH_JSON) && defined(SCRAP_BENCH_DUMP)
    benchmark::RegisterBenchmark(("dump/ours_and_bare/" + name).c_str(), dumpTrace, &traced);
#endif
    for (int n : kManyAttributes)
      benchmark::RegisterBenchmark("attr_table/parse_walk", attrTableParseWalk)->Arg(n);
    benchmark::RegisterBenchmark("attr_table/scaling", attrTableScaling);

    static const std::string head = repeatedLinesHead();
    benchmark::RegisterBenchmark("http_head/ours/repeated_lines", headRepeatedLines, &head);

    benchmark::RunSpecifiedBenchmarks();
  } catch (report::Failure& failure) {
    report::reportAndExit(failure);
  }
  benchmark::Shutdown();
  xmlCleanupParser();
  return 0;
}
