#include "main/main.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "main/dump.hpp"
#include "main/failure.hpp"
#include "main/fetch/fetch.hpp"
#include "main/json/json.hpp"
#include "main/output.hpp"
#include "main/page/page.hpp"
#include "main/rules.hpp"
#include "main/tls/tls.hpp"
#include "main/words.hpp"
#include "scrap/scrap.hpp"

namespace mainseq {

// The module's long-lived objects, each set once by the main sequence.
std::unique_ptr<fetch::HttpClient> client;
std::string url;
std::string html;
scrap::HtmlNode node;
scrap::RuleList entry;
std::string jsonString;
json::JsonValue jsonNode;

namespace {

const std::string kPageAddress = std::string("https://") + LISTINGS_HOST +
                                 "/immobilien/marktplatz/lenzburg/mieten?page=2";

// Gives a string's storage back. Assigning an empty string would keep it:
// a short string is copied into the room the target already has.
void release(std::string& s) { std::string().swap(s); }

}  // namespace

void runMain() {
  ROUTINE("main");
  // Steps 1 to 3: nothing is printed before the client exists.
  std::optional<fetch::HttpHeaders> headers;
  try {
    AT_LINE();
    tls::Context* context = tls::defaultContext();
    headers = fetch::newHttpHeaders();
    AT_LINE(),
        client = fetch::newHttpClient(fetch::kUserAgent, fetch::kRedirectLimit, context, *headers);
  } catch (report::Failure& failure) {
    headers.reset();
    report::reportAndExit(failure);
  }

  report::traceLine("URL:");
  url = kPageAddress;
  report::traceLine("given url is: ", url);

  std::optional<report::Failure> pending;
  try {
    // Steps 7 to 14: fetch, parse, extract, choose and parse the JSON, dump.
    AT_LINE(), html = fetch::getContent(*client, url);
    AT_LINE(), node = page::parseHtml(html);
    // The tree keeps bytes of its own: the page text is not read again.
    release(html);
    entry.push_back(testRule());
    entry.push_back(scriptJsonRule());
    report::traceLine("###########");
    // The extraction's returned copy of the rules is not read: it goes at once.
    AT_LINE(), scrap::getEntryFromHtml(entry, node);
    // The collected text is read only here: the JSON text takes it over, and
    // the parsed document takes the JSON text over in turn, so that the
    // text is held once.
    std::vector<std::string>& texts = entry[1].content;
    if (texts.empty()) report::raiseIndexError(0, 0);
    jsonString = replaceWordTaking(std::move(texts[0]), kRemovedText, "");
    AT_LINE(), jsonNode = json::parseJsonTaking(std::move(jsonString));
    AT_LINE(), dump::do_another_loop(jsonNode, "H");
  } catch (report::Failure& failure) {
    pending = std::move(failure);
  }

  // The end of the run, also after a failure: release, then close.
  jsonNode = json::JsonValue();
  release(jsonString);
  entry = scrap::RuleList();
  node = scrap::HtmlNode();
  try {
    AT_LINE(), fetch::close(*client);
  } catch (report::Failure& failure) {
    pending = std::move(failure);
  }
  headers.reset();
  if (pending) report::reportAndExit(*pending);
  release(url);
  release(html);
  client.reset();
}

}  // namespace mainseq
