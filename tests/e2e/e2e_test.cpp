// End-to-end runs of the real scrap binary against a local HTTPS server in a
// private mount and network namespace (see run-case.sh).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/files.hpp"

namespace {

using testing_support::readFile;
using testing_support::writeFile;

// The strings below are built from one another at start-up, in the order they stand here, so kHost
// has to come before kAddress.
const std::string kHost = LISTINGS_HOST;
const std::string kAddress = "https://" + kHost + "/immobilien/marktplatz/lenzburg/mieten?page=2";
const std::string kScript = E2E_SCRIPT;
const std::string kScrap = SCRAP_BINARY;

// The worked example, kept once in fixtures/ for these tests,
// fuzz/valgrind-e2e.sh and `make demo`: its page and the program's whole
// standard output, with @LISTINGS_HOST@ standing for the host.
std::string fixture(const std::string& name) {
  return readFile(std::string(E2E_FIXTURES) + "/" + name);
}

const std::string& workedOutput() {
  static const std::string text = [] {
    std::string t = fixture("worked-example.stdout");
    const std::string placeholder = "@LISTINGS_HOST@";
    for (std::size_t at = t.find(placeholder); at != std::string::npos;
         at = t.find(placeholder, at))
      t.replace(at, placeholder.size(), kHost);
    return t;
  }();
  return text;
}

// Where the extraction trace ends and the dump begins.
std::size_t workedDumpStart() {
  const std::string last = "No html_tag specified, return whole context as string\n";
  std::size_t at = workedOutput().find(last);
  return at == std::string::npos ? 0 : at + last.size();
}

// The worked example's output up to the line that shows the second rule: the
// same for any page with the example's one listing.
std::string workedOutputToSecondRule() {
  const std::string& out = workedOutput();
  const std::size_t line = out.find("descriptor 1 content: ");
  return line == std::string::npos ? "" : out.substr(0, out.find('\n', line) + 1);
}

// Why the namespace runs cannot happen here, or "" when they can.
std::string whyNotRunnable() {
  // The cheapest check comes first. The next one really enters the namespaces, since root alone
  // may still be refused them.
  if (geteuid() != 0) return "needs root for unshare -m -n and mounts";
  if (std::system("unshare -m -n true >/dev/null 2>&1") != 0) return "unshare -m -n is refused";
  if (std::system("command -v nginx >/dev/null && command -v openssl >/dev/null") != 0)
    return "nginx or openssl is not installed (tools/deps.sh test)";
  return "";
}

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skipReason = new std::string(whyNotRunnable());
    if (!skipReason->empty()) return;
    char tmpl[] = "/tmp/scrap-e2e-certs-XXXXXX";
    certs = new std::string(mkdtemp(tmpl));
    // A test CA, a server certificate for the listings host and one for
    // another host, all made fresh for this run.
    std::string cmd = std::string(TEST_CERTS) + " " + *certs + " server=DNS:" + kHost +
                      " other=DNS:other.invalid";
    if (std::system(cmd.c_str()) != 0) *skipReason = "could not make test certificates";
  }

  static void TearDownTestSuite() {
    // certs is still null when the suite was skipped before the directory was made.
    if (certs) std::system(("rm -rf " + *certs).c_str());
    delete certs;
    delete skipReason;
    certs = nullptr;
  }

  void SetUp() override {
    if (!skipReason->empty()) GTEST_SKIP() << *skipReason;
    ASSERT_NE(workedDumpStart(), 0u)
        << "the worked example's fixtures are missing in " E2E_FIXTURES;
    char tmpl[] = "/tmp/scrap-e2e-case-XXXXXX";
    dir = mkdtemp(tmpl);
  }

  void TearDown() override {
    if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
  }

  // Holds copies of the output, so a test can run scrap twice in the same directory and still
  // compare the first result.
  struct Run {
    std::string out, err;
    int code = -1;
  };

  // Runs scrap once; env holds the options of run-case.sh.
  Run run(const std::string& mode, const std::string& env = "") {
    std::string cmd = env + " " + kScript + " " + kScrap + " " + kHost + " " + *certs + " " + dir +
                      " " + mode + " >" + dir + "/harness.log 2>&1";
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << readFile(dir + "/harness.log");
    Run r;
    r.out = readFile(dir + "/stdout");
    r.err = readFile(dir + "/stderr");
    r.code = std::atoi(readFile(dir + "/status-code").c_str());
    return r;
  }

  Run servePage(const std::string& page, const std::string& env = "") {
    writeFile(dir + "/page.html", page);
    return run("page", env);
  }

  // Static because the suite set-up has no fixture object and each test gets a new one; dir
  // belongs to a single test.
  static std::string* skipReason;
  static std::string* certs;
  std::string dir;
};

std::string* EndToEnd::skipReason = nullptr;
std::string* EndToEnd::certs = nullptr;

using testing_support::lastLine;

const std::string kWorkedPage = fixture("worked-example.html");

// The two lines printed before the fetch, then the one before the extraction.
std::string addressLines() { return "URL:\ngiven url is: " + kAddress + "\n"; }

std::string workedTrace() { return workedOutput().substr(0, workedDumpStart()); }

const std::string kWorkedDump = workedOutput().substr(workedDumpStart());

// The json goes in unescaped, so the caller's text reaches the page byte for byte.
std::string pageWithJson(const std::string& json) {
  return "<body><div class=\"css-19re50j\"><p class=\"css-svet6u\">3 rooms</p></div>"
         "<script type=\"application/json\">" +
         json + "</script></body>";
}

std::string nestedPage(int depth) {
  std::string page;
  page.reserve(5 * static_cast<std::size_t>(depth));
  for (int i = 0; i < depth; ++i) page += "<div>";
  return page;
}

// One run of the program on a page the local server serves, and what it must
// give. A field left unset is not checked.
struct PageRun {
  const char* name;
  std::string page;
  std::string options;  // the options of run-case.sh, as environment assignments
  std::optional<std::string> out;
  std::optional<std::string> err;
  std::optional<std::string> lastErrLine;
  int code;
};

void PrintTo(const PageRun& run, std::ostream* os) { *os << run.name; }

const std::vector<PageRun> kPageRuns = {
    {.name = "WorkedExamplePrintsItsTraceAndDump",
     .page = kWorkedPage,
     .out = workedTrace() + kWorkedDump,
     .err = "",
     .code = 0},
    {.name = "ArgumentsAndEnvironmentChangeNothing",
     .page = kWorkedPage,
     .options = "ARGS='--help https://other.invalid/ x' "
                "EXTRA_ENV='SSL_CERT_FILE=/nonexistent https_proxy=http://127.0.0.1:9 "
                "HTTPS_PROXY=http://127.0.0.1:9 LANG=de_CH.UTF-8'",
     .out = workedTrace() + kWorkedDump,
     .code = 0},
    {.name = "NoJsonScriptEndsWithIndexError",
     .page = "<body><div class=\"css-19re50j\"><p class=\"css-svet6u\">3 rooms</p></div></body>",
     .out = workedOutputToSecondRule() +
            "0\nNo html_tag specified, return whole context as string\n",
     .lastErrLine =
         "Error: unhandled exception: index out of bounds, the container is empty [IndexError]",
     .code = 1},
    {.name = "MalformedJsonGivesItsPositionedMessage",
     .page = pageWithJson("{\"a\" 1}"),
     .out = workedTrace(),
     .lastErrLine = "Error: unhandled exception: input(1, 6) Error: : expected [JsonParsingError]",
     .code = 1},
    {.name = "RootScalarPrintsNothingAfterTheTrace",
     .page = pageWithJson("42"),
     .out = workedTrace(),
     .err = "",
     .code = 0},
    // Between two blanks the ten removed bytes go and the text becomes valid.
    {.name = "RemovedTextGoesBetweenBlanks",
     .page = pageWithJson("{\"k\":[\"x \\\",by = r\" y\"]}"),
     .out = workedTrace() +
            "Key: k\nArray Elements: @[\"x  y\"]\nArray Length1\nWWWWWWWWWWWWWWW\n"
            "node , b: \"x  y\"array_node_len: 0 ,subkind: JStringmainkind: JArray\n",
     .code = 0},
    // Directly after a letter they stay, and the text is malformed.
    {.name = "RemovedTextStaysAfterALetter",
     .page = pageWithJson("{\"k\":[\"x\\\",by = r\" y\"]}"),
     .out = workedTrace(),
     .lastErrLine = "Error: unhandled exception: input(1, 20) Error: ] expected [JsonParsingError]",
     .code = 1},
    {.name = "NoTrustedCertificatesPrintsNothing",
     .page = kWorkedPage,
     .options = "TRUST=none",
     .out = "",
     .lastErrLine = "Error: unhandled exception: No SSL/TLS CA certificates found. [IOError]",
     .code = 1},
    {.name = "ClosedStandardOutputFailsAtTheFirstRawWrite",
     .page = kWorkedPage,
     .options = "STDOUT=closed",
     .lastErrLine = "Error: unhandled exception: errno: 9 `Bad file descriptor` [IOError]",
     .code = 1},
    {.name = "PageNestedAMillionDeepEndsInTheOrderlyStop",
     .page = nestedPage(1'000'000),
     .out = addressLines(),
     .err = "nesting limit reached: the input is nested too deeply\n",
     .code = 1},
};

class EndToEndPage : public EndToEnd, public ::testing::WithParamInterface<PageRun> {};

TEST_P(EndToEndPage, Run) {
  const PageRun& c = GetParam();
  Run r = servePage(c.page, c.options);
  if (c.out) {
    EXPECT_EQ(r.out, *c.out);
  }
  if (c.err) {
    EXPECT_EQ(r.err, *c.err);
  }
  if (c.lastErrLine) {
    EXPECT_EQ(lastLine(r.err), *c.lastErrLine);
  }
  EXPECT_EQ(r.code, c.code);
}

INSTANTIATE_TEST_SUITE_P(Pages, EndToEndPage, ::testing::ValuesIn(kPageRuns),
                         [](const ::testing::TestParamInfo<PageRun>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(EndToEnd, OnlyTheFirstOfTwoJsonScriptsIsDumped) {
  Run r = servePage(pageWithJson("{\"x\":{\"y\":1}}") +
                    "<script type=\"application/json\">{\"z\":{}}</script>");
  // The page now ends in two top-level elements, so the document is the root.
  EXPECT_NE(r.out.find("|H-x\nchilds: \ny [JInt] \n"), std::string::npos) << r.out;
  // An object member prints a |H- line, as x does above, so z would show up here if the second
  // script were dumped.
  EXPECT_EQ(r.out.find("|H-z"), std::string::npos);
  EXPECT_EQ(r.code, 0);
}

TEST_F(EndToEnd, NotFoundPrintsOnlyTheAddressLines) {
  writeFile(dir + "/status", "404");
  Run r = run("status");
  EXPECT_EQ(r.out, addressLines());
  EXPECT_EQ(lastLine(r.err), "Error: unhandled exception: 404 Not Found [HttpRequestError]");
  EXPECT_EQ(r.code, 1);
}

TEST_F(EndToEnd, CertificateForAnotherHostShowsOneReraiseBlock) {
  Run r = servePage(kWorkedPage, "CERT=other");
  EXPECT_EQ(r.out, addressLines());
  EXPECT_EQ(lastLine(r.err),
            "Error: unhandled exception: SSL Certificate check failed. [SslError]");
  std::size_t block = r.err.find("[[reraised from:\n");
  ASSERT_NE(block, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("[[reraised from:\n", block + 1), std::string::npos);
  EXPECT_NE(r.err.find("]]\nError: unhandled exception: "), std::string::npos);
  EXPECT_EQ(r.code, 1);
}

TEST_F(EndToEnd, InterruptDuringAStalledFetch) {
  Run r = run("stall");
  EXPECT_EQ(r.out, addressLines());
  EXPECT_EQ(r.err.rfind("Traceback (most recent call last)\nsrc/main/main.cpp(", 0), 0u) << r.err;
  EXPECT_EQ(lastLine(r.err), "SIGINT: Interrupted by Ctrl-C.");
  EXPECT_EQ(r.code, 128 + SIGINT);
}

}  // namespace
