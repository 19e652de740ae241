// End-to-end runs of the real scrap binary against a local HTTPS server in a
// private mount and network namespace (see run-case.sh).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/child.hpp"
#include "support/files.hpp"

namespace {

using testing_support::readFile;
using testing_support::writeFile;

const std::string kHost = LISTINGS_HOST;
const std::string kAddress = "https://" + kHost + "/immobilien/marktplatz/lenzburg/mieten?page=2";
const std::string kScript = E2E_SCRIPT;
const std::string kScrap = SCRAP_BINARY;

const std::string kTestForm =
    "(name: \"test\", html_tag: \"p\", html_context_tag: \"div\", html_context_attrs: "
    "\"class\", html_context_key: \"css-19re50j\", contains_string: \"\", aattrs: \"class\", "
    "attrs_key: \"css-svet6u\", content: @[], getInline: false)";
const std::string kScriptJsonForm =
    "(name: \"script-json\", html_tag: \"\", html_context_tag: \"script\", "
    "html_context_attrs: \"type\", html_context_key: \"application/json\", contains_string: "
    "\"\", aattrs: \"\", attrs_key: \"\", content: @[], getInline: false)";



// The worked example, kept once in fixtures/ for these tests,
// fuzz/valgrind-e2e.sh and `make demo`: its page and the program's whole
// standard output, with @LISTINGS_HOST@ standing for the host.
std::string fixture(const std::string& name) { return readFile(std::string(E2E_FIXTURES) + "/" + name); }

std::string workedOutput() {
  std::string text = fixture("worked-example.stdout");
  const std::string placeholder = "@LISTINGS_HOST@";
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at))
    text.replace(at, placeholder.size(), kHost);
  return text;
}

// Where the extraction trace ends and the dump begins.
std::size_t workedDumpStart() {
  const std::string last = "No html_tag specified, return whole context as string\n";
  std::size_t at = workedOutput().find(last);
  return at == std::string::npos ? 0 : at + last.size();
}

// Why the namespace runs cannot happen here, or "" when they can.
std::string whyNotRunnable() {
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
    if (certs) std::system(("rm -rf " + *certs).c_str());
    delete certs;
    delete skipReason;
    certs = nullptr;
  }

  void SetUp() override {
    if (!skipReason->empty()) GTEST_SKIP() << *skipReason;
    ASSERT_NE(workedDumpStart(), 0u) << "the worked example's fixtures are missing in " E2E_FIXTURES;
    char tmpl[] = "/tmp/scrap-e2e-case-XXXXXX";
    dir = mkdtemp(tmpl);
  }

  void TearDown() override {
    if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
  }

  struct Run {
    std::string out, err;
    int code = -1;
  };

  // Runs scrap once; env holds the options of run-case.sh.
  Run run(const std::string& mode, const std::string& env = "") {
    std::string cmd = env + " " + kScript + " " + kScrap + " " + kHost + " " + *certs + " " +
                      dir + " " + mode + " >" + dir + "/harness.log 2>&1";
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

  static std::string* skipReason;
  static std::string* certs;
  std::string dir;
};

std::string* EndToEnd::skipReason = nullptr;
std::string* EndToEnd::certs = nullptr;

using testing_support::lastLine;

const std::string kWorkedPage = fixture("worked-example.html");

std::string head() { return "URL:\ngiven url is: " + kAddress + "\n###########\n"; }

std::string workedTrace() { return workedOutput().substr(0, workedDumpStart()); }

const std::string kWorkedDump = workedOutput().substr(workedDumpStart());

std::string pageWithJson(const std::string& json) {
  return "<body><div class=\"css-19re50j\"><p class=\"css-svet6u\">3 rooms</p></div>"
         "<script type=\"application/json\">" +
         json + "</script></body>";
}

TEST_F(EndToEnd, WorkedExamplePrintsTwentySixLines) {
  Run r = servePage(kWorkedPage);
  EXPECT_EQ(r.out, workedTrace() + kWorkedDump);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 26);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
}

TEST_F(EndToEnd, ArgumentsAndEnvironmentChangeNothing) {
  Run r = servePage(kWorkedPage,
                    "ARGS='--help https://other.invalid/ x' "
                    "EXTRA_ENV='SSL_CERT_FILE=/nonexistent https_proxy=http://127.0.0.1:9 "
                    "HTTPS_PROXY=http://127.0.0.1:9 LANG=de_CH.UTF-8'");
  EXPECT_EQ(r.out, workedTrace() + kWorkedDump);
  EXPECT_EQ(r.code, 0);
}

TEST_F(EndToEnd, NoJsonScriptEndsWithIndexError) {
  Run r = servePage("<body><div class=\"css-19re50j\"><p class=\"css-svet6u\">3 rooms</p></div>"
                    "</body>");
  std::string trace = workedTrace();
  EXPECT_EQ(r.out, head() + "descriptor 0 content: " + kTestForm +
                       "\n1\n1\nc.attrs[key]: css-19re50j\ncontext_key_ MATCH\n"
                       "found key [class] in : <p class=\"css-svet6u\">3 rooms</p>\n"
                       "value: css-svet6u\nKEY_MATCH\ndescriptor 1 content: " +
                       kScriptJsonForm + "\n0\nNo html_tag specified, return whole context as string\n");
  EXPECT_EQ(lastLine(r.err),
            "Error: unhandled exception: index out of bounds, the container is empty [IndexError]");
  EXPECT_EQ(r.code, 1);
}

TEST_F(EndToEnd, MalformedJsonGivesItsPositionedMessage) {
  Run r = servePage(pageWithJson("{\"a\" 1}"));
  EXPECT_EQ(r.out, workedTrace());
  EXPECT_EQ(lastLine(r.err),
            "Error: unhandled exception: input(1, 6) Error: : expected [JsonParsingError]");
  EXPECT_EQ(r.code, 1);
}

TEST_F(EndToEnd, RootScalarPrintsNothingAfterTheTrace) {
  Run r = servePage(pageWithJson("42"));
  EXPECT_EQ(r.out, workedTrace());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
}

TEST_F(EndToEnd, OnlyTheFirstOfTwoJsonScriptsIsDumped) {
  Run r = servePage(pageWithJson("{\"x\":{\"y\":1}}") +
                    "<script type=\"application/json\">{\"z\":{}}</script>");
  // The page now ends in two top-level elements, so the document is the root.
  EXPECT_NE(r.out.find("|H-x\nchilds: \ny [JInt] \n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("|H-z"), std::string::npos);
  EXPECT_EQ(r.code, 0);
}

TEST_F(EndToEnd, RemovedTextGoesOnlyInWholeWordPositions) {
  // Between two blanks the ten bytes are removed and the text becomes valid.
  Run whole = servePage(pageWithJson("{\"k\":[\"x \\\",by = r\" y\"]}"));
  EXPECT_EQ(whole.out, workedTrace() +
                           "Key: k\nArray Elements: @[\"x  y\"]\nArray Length1\nWWWWWWWWWWWWWWW\n"
                           "node , b: \"x  y\"array_node_len: 0 ,subkind: JStringmainkind: JArray\n");
  EXPECT_EQ(whole.code, 0);

  // Directly after a letter they stay, and the text is malformed.
  Run kept = servePage(pageWithJson("{\"k\":[\"x\\\",by = r\" y\"]}"));
  EXPECT_EQ(kept.out, workedTrace());
  EXPECT_EQ(lastLine(kept.err),
            "Error: unhandled exception: input(1, 20) Error: ] expected [JsonParsingError]");
  EXPECT_EQ(kept.code, 1);
}

TEST_F(EndToEnd, NotFoundPrintsOnlyTheAddressLines) {
  writeFile(dir + "/status", "404");
  Run r = run("status");
  EXPECT_EQ(r.out, "URL:\ngiven url is: " + kAddress + "\n");
  EXPECT_EQ(lastLine(r.err), "Error: unhandled exception: 404 Not Found [HttpRequestError]");
  EXPECT_EQ(r.code, 1);
}

TEST_F(EndToEnd, NoTrustedCertificatesPrintsNothing) {
  Run r = servePage(kWorkedPage, "TRUST=none");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lastLine(r.err),
            "Error: unhandled exception: No SSL/TLS CA certificates found. [IOError]");
  EXPECT_EQ(r.code, 1);
}

TEST_F(EndToEnd, CertificateForAnotherHostShowsOneReraiseBlock) {
  Run r = servePage(kWorkedPage, "CERT=other");
  EXPECT_EQ(r.out, "URL:\ngiven url is: " + kAddress + "\n");
  EXPECT_EQ(lastLine(r.err),
            "Error: unhandled exception: SSL Certificate check failed. [SslError]");
  std::size_t block = r.err.find("[[reraised from:\n");
  ASSERT_NE(block, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("[[reraised from:\n", block + 1), std::string::npos);
  EXPECT_NE(r.err.find("]]\nError: unhandled exception: "), std::string::npos);
  EXPECT_EQ(r.code, 1);
}

TEST_F(EndToEnd, ClosedStandardOutputFailsAtTheFirstRawWrite) {
  Run r = servePage(kWorkedPage, "STDOUT=closed");
  EXPECT_EQ(lastLine(r.err),
            "Error: unhandled exception: errno: 9 `Bad file descriptor` [IOError]");
  EXPECT_EQ(r.code, 1);
}

TEST_F(EndToEnd, InterruptDuringAStalledFetch) {
  Run r = run("stall");
  EXPECT_EQ(r.out, "URL:\ngiven url is: " + kAddress + "\n");
  EXPECT_EQ(r.err.rfind("Traceback (most recent call last)\nsrc/main/main.cpp(", 0), 0u) << r.err;
  EXPECT_EQ(lastLine(r.err), "SIGINT: Interrupted by Ctrl-C.");
  EXPECT_EQ(r.code, 128 + SIGINT);
}

TEST_F(EndToEnd, PageNestedAMillionDeepEndsInTheOrderlyStop) {
  std::string page;
  page.reserve(5'000'000);
  for (int i = 0; i < 1'000'000; ++i) page += "<div>";
  Run r = servePage(page);
  EXPECT_EQ(r.out, "URL:\ngiven url is: " + kAddress + "\n");
  EXPECT_EQ(r.err, "nesting limit reached: the input is nested too deeply\n");
  EXPECT_EQ(r.code, 1);
}

}  // namespace
