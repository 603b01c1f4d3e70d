// The embedded asset store and the request handler of the local page origin, over a
// table generated at build time from tests/fixtures/assets_web/.
#include "config/asset_table_layout.hpp"
#include "config/assets.hpp"
#include "asset_fixture.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <regex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {
using namespace tessivane::config;
using namespace tessivane;

using asset_fixture::kOrigin;
using asset_fixture::kPolicy;

// Sends one request with the shared origin; the defaults can be replaced to try a damaged table or
// another policy.
AssetAnswer ask(std::string_view path, const AssetTable& t = fixture_assets(), std::string_view csp = kPolicy) {
  return answer_asset_request(t, path, csp, kOrigin);
}

// Gives the value of the first header with exactly this name, case included, and nothing when it
// is absent, so tests can tell a missing header from an empty one.
std::optional<std::string> header(const AssetAnswer& a, std::string_view name) {
  for (const auto& [n, v] : a.headers)
    if (n == name) return v;
  return std::nullopt;
}

// The sources of one directive of a policy header.
std::vector<std::string> sources(const std::string& policy, const std::string& name) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= policy.size()) {
    // Directives are split at a semicolon followed by a space. In "default-src 'self'; script-src
    // 'self'" the first part ends at 18 and the next starts at 20. A directive that is absent
    // gives an empty list, just like one without sources.
    std::size_t end = policy.find("; ", at);
    std::string part = policy.substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::istringstream words(part);
    std::string first, w;
    words >> first;
    if (first == name)
      while (words >> w) out.push_back(w);
    if (end == std::string::npos) break;
    at = end + 2;
  }
  return out;
}

std::string sha256_source(const std::string& bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // The length macro counts the terminator: 32 hash bytes become 44 characters plus one. The
  // variant is the standard alphabet with padding, the usual form of a policy hash source.
  char b64[sodium_base64_ENCODED_LEN(sizeof d, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, d, sizeof d, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// One request with its expected answer. Status and content type must match exactly, while the body
// only has to contain the given text.
struct Case {
  std::string path;
  int status;
  std::string content_type;
  std::string body_has;  // a text only the expected file holds
};

// 100001 bytes without a dot, to show that length alone does not change the outcome.
std::string long_path() { return "/" + std::string(100000, 'a'); }

// In these cases a path that matches nothing gets the index page with 200 when its last decoded
// segment has no dot, and 404 when it has one. That is why "/%2e%2e" fails while
// "/../../../../etc/passwd" shows the index page.
TEST(AssetRequest, AnswersEachPathFromTheTable) {
  // The path with a raw zero byte is built with an explicit length of 7, because a plain literal
  // would end at that byte and test "/setup" instead.
  const std::vector<Case> cases = {
      {"/", 200, "text/html", "fixture index page"},
      {"", 200, "text/html", "fixture index page"},
      {"/index.html", 200, "text/html", "fixture index page"},
      {"/setup", 200, "text/html", "fixture setup page"},
      {"/setup/", 200, "text/html", "fixture setup page"},
      {"/setup.html", 200, "text/html", "fixture setup page"},
      {"/setup.html?lang=de#top", 200, "text/html", "fixture setup page"},
      {"/setup#frag?not-a-query", 200, "text/html", "fixture setup page"},
      {"/sub", 200, "text/html", "sub index"},
      {"/sub/", 200, "text/html", "sub index"},
      {"/docs", 200, "text/html", "fixture index page"},  // a folder without an index page
      {"/no/such/route", 200, "text/html", "fixture index page"},
      {"/app.js", 200, "text/javascript", "export const app"},
      {"/app.js/", 200, "text/javascript", "export const app"},
      {"/%61pp.js?v=2", 200, "text/javascript", "export const app"},
      {"/lib/snip.js", 200, "text/javascript", "fixture snip"},
      {"/styles.css", 200, "text/css", "color: #111"},
      {"/data.json", 200, "application/json", "\"fixture\""},
      {"/assets/shape.svg", 200, "image/svg+xml", "<svg"},
      {"/assets/dot.png", 200, "image/png", "PNG"},
      {"/assets/dot-as.bin", 200, "image/png", "PNG"},            // sniffed, not by the path
      {"/packs/font.woff2", 200, "application/font-woff", "wOF2"},
      {"/packs/font-as.txt", 200, "application/font-woff", "wOF2"},
      {"/docs/copy-a.txt", 200, "text/plain", "same bytes"},
      {"/docs/%C3%BC.txt", 200, "text/plain", "umlaut key"},
      {"/docs/a%20b.txt", 200, "text/plain", "space key"},
      // A missing file is a failure, not the settings page.
      {"/x.js", 404, "text/plain", "not found"},
      {"/missing.css", 404, "text/plain", "not found"},
      {"/assets/missing.png", 404, "text/plain", "not found"},
      {"/setup%00.html", 404, "text/plain", "not found"},
      {"/%2e%2e", 404, "text/plain", "not found"},
      // Hostile paths answer from the table.
      {"/%2e%2e/%2e%2e/etc/passwd", 200, "text/html", "fixture index page"},
      {"/..%2f..%2fetc%2fpasswd", 200, "text/html", "fixture index page"},
      {"/../../../../etc/passwd", 200, "text/html", "fixture index page"},
      {"/setup%00", 200, "text/html", "fixture index page"},
      {std::string("/setup\0", 7), 200, "text/html", "fixture index page"},
      {"/%FF%FE%C0%AF", 200, "text/html", "fixture index page"},
      {"/\xff\xfe", 200, "text/html", "fixture index page"},
      {"/%", 200, "text/html", "fixture index page"},
      {"/%zz", 200, "text/html", "fixture index page"},
      {long_path(), 200, "text/html", "fixture index page"},
  };
  for (const Case& c : cases) {
    // Only the first 60 bytes are shown, so the very long path does not flood a failure message.
    SCOPED_TRACE("path: " + c.path.substr(0, 60));
    AssetAnswer a = ask(c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.content_type, c.content_type);
    EXPECT_NE(a.body.find(c.body_has), std::string::npos) << a.body.substr(0, 80);
    // Checked for the 404 answers as well: the origin header does not depend on whether the file
    // was found.
    EXPECT_EQ(header(a, "Access-Control-Allow-Origin"), std::string(kOrigin));
    EXPECT_EQ(header(a, "Content-Security-Policy").has_value(), c.content_type == "text/html");
  }
}

// The key loses its query, its fragment, one leading slash and one trailing slash, so "/a//" keeps
// a slash and becomes "a/". Bytes that are not UTF-8 become U+FFFD, and an incomplete escape such
// as "%4" stays as it is.
TEST(AssetRequest, RequestKeyIsCutDecodedAndValidText) {
  // E0 80 cannot begin a character, so each byte is replaced separately, while F0 9F 98 is a valid
  // start cut short and gives one replacement. The "A" stands in a literal of its own because it
  // would otherwise be read as another hex digit of the escape before it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "index.html"},
      {"/", "index.html"},
      {"/a/b/", "a/b"},
      {"/a//", "a/"},
      {"/a?b/#c", "a"},
      {"/%2e%2e/x", "../x"},
      {"/%C3%BC", "\xC3\xBC"},
      {"/%FF", "\xEF\xBF\xBD"},
      {"/%E0%80%41", "\xEF\xBF\xBD\xEF\xBF\xBD" "A"},
      {"/%F0%9F%98", "\xEF\xBF\xBD"},
      {"/%4", "%4"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(asset_request_key(path), key) << path;
}

TEST(AssetRequest, SnipStyleNonceMatchesItsPolicyAndIsFreshEachTime) {
  std::vector<std::string> seen;
  // Two requests for the same page, so that their nonces can be compared after the loop.
  for (int i = 0; i < 2; ++i) {
    AssetAnswer a = ask("/snip.html");
    ASSERT_EQ(a.status, 200);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(a.body, m, std::regex("<STYLE nonce=\"([0-9]+)\">")));
    EXPECT_EQ(a.body.find("nonce=", m.position(0) + m.length(0)), std::string::npos) << "one style block only";
    // Style text inside an HTML comment must come through untouched; adding a nonce there would
    // change this string.
    EXPECT_NE(a.body.find("<!-- <style> inside a comment"), std::string::npos);
    std::vector<std::string> style = sources(*header(a, "Content-Security-Policy"), "style-src");
    std::vector<std::string> nonces;
    std::copy_if(style.begin(), style.end(), std::back_inserter(nonces),
                 [](const std::string& s) { return s.rfind("'nonce-", 0) == 0; });
    // Exactly one nonce, because the page has one real style block; the next check ties it to the
    // value in the body.
    ASSERT_EQ(nonces.size(), 1u);
    EXPECT_EQ(nonces[0], "'nonce-" + m[1].str() + "'");
    EXPECT_EQ(style[0], "'self'");
    // The match points into a.body, which ends with this round, so the digits are stored as a
    // string of their own.
    seen.push_back(m[1]);
  }
  EXPECT_NE(seen[0], seen[1]);
  // Pages without a style block get no style nonce.
  for (const auto& s : sources(*header(ask("/setup"), "Content-Security-Policy"), "style-src"))
    EXPECT_EQ(s.rfind("'nonce-", 0), std::string::npos);
}

TEST(AssetRequest, EveryHtmlAnswerAllowsSelfAndEachScriptByHash) {
  // The expected hashes are taken from the unpacked files in the order of asset_keys. The lists
  // are compared in order below, so the policy has to name the scripts in that order too.
  std::vector<std::string> script_sources;
  for (const auto& key : asset_keys(fixture_assets()))
    if (key.size() > 3 && key.substr(key.size() - 3) == ".js")
      script_sources.push_back(sha256_source(*asset_get(fixture_assets(), key)));
  // The fixture has two script files, /app.js and /lib/snip.js; adding another changes this count
  // and the ones at the end of this test.
  ASSERT_EQ(script_sources.size(), 2u);
  for (const std::string path : {"/", "/setup", "/snip.html", "/sub", "/no/such/route"}) {
    SCOPED_TRACE(path);
    auto policy = header(ask(path), "Content-Security-Policy");
    ASSERT_TRUE(policy);
    std::vector<std::string> script = sources(*policy, "script-src");
    std::vector<std::string> expected = {"'self'"};
    expected.insert(expected.end(), script_sources.begin(), script_sources.end());
    // Full equality also shows that these pages get no extra source, such as a nonce or a hash of
    // an inline script.
    EXPECT_EQ(script, expected);
    // The rest of the configured policy is kept.
    EXPECT_EQ(sources(*policy, "connect-src"),
              (std::vector<std::string>{"'self'", "ipc:", "http://ipc.localhost", "https://api.tessivane.example"}));
  }
  // A page's inline script is allowed by its own hash, after the script files'.
  auto inline_script = sources(*header(ask("/inline.html"), "Content-Security-Policy"), "script-src");
  // 'self', the two script files and the page's one inline script.
  ASSERT_EQ(inline_script.size(), 4u);
  // The hash covers exactly the text between the script tags, so a change of even one space in the
  // fixture breaks the match.
  EXPECT_EQ(inline_script.back(), sha256_source("window.__fixture = 1;"));
  EXPECT_EQ(script_hashes(fixture_assets(), "/inline.html").size(), 3u);
  // A key that is not a page still gets the hashes of the two script files, just without an inline
  // one.
  EXPECT_EQ(script_hashes(fixture_assets(), "/not-a-page.html").size(), 2u);
}

// Browsers fall back to default-src for scripts when script-src is missing, so the hashes need a
// directive of their own. It holds 'self' and the two file hashes, and default-src stays as it
// was.
TEST(AssetRequest, PolicyWithoutScriptDirectiveGainsOne) {
  auto policy = header(ask("/", fixture_assets(), "default-src 'self'"), "Content-Security-Policy");
  ASSERT_TRUE(policy);
  EXPECT_EQ(sources(*policy, "default-src"), std::vector<std::string>{"'self'"});
  auto script = sources(*policy, "script-src");
  ASSERT_EQ(script.size(), 3u);
  EXPECT_EQ(script[0], "'self'");
}

// A copy of the fixture table whose entry for `key` holds `bytes` instead.
struct DamagedTable {
  // The table points into this vector, so a copied DamagedTable would still refer to the entries
  // of the one it was copied from.
  std::vector<AssetEntry> entries;
  AssetTable table;
  DamagedTable(std::string_view key, std::string_view bytes, std::optional<std::uint32_t> size = {}) {
    const AssetTable& t = fixture_assets();
    entries.assign(t.entries, t.entries + t.entry_count);
    for (AssetEntry& e : entries)
      if (e.key == key) {
        // Only the pointer is stored; the bytes passed in must outlive the table. A size given
        // separately can claim fewer bytes than they hold.
        e.data = reinterpret_cast<const unsigned char*>(bytes.data());
        e.size = size ? *size : static_cast<std::uint32_t>(bytes.size());
      }
    // The lookup index is shared with the fixture table. It stays valid because the copied entries
    // keep their keys and their order.
    table = t;
    table.entries = entries.data();
  }
};

TEST(AssetRequest, DamagedEntryCountsAsMissing) {
  const AssetEntry* setup = asset_find(fixture_assets(), "/setup.html");
  ASSERT_TRUE(setup);
  std::string_view whole(reinterpret_cast<const char*>(setup->data), setup->size);
  DamagedTable garbage("/setup.html", "\x1b\xff\x00 not a brotli stream");
  // The real compressed data without its last byte: a stream that starts well but never finishes.
  DamagedTable truncated("/setup.html", whole, setup->size - 1);
  for (const AssetTable* t : {&garbage.table, &truncated.table}) {
    EXPECT_FALSE(asset_get(*t, "/setup.html"));
    // The damaged page is treated as if it were not in the table: the route "/setup" falls back to
    // the index page, while the file name "/setup.html" gives 404.
    AssetAnswer a = ask("/setup", *t);
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("fixture index page"), std::string::npos);
    EXPECT_EQ(ask("/setup.html", *t).status, 404);
  }
  // With the index page itself damaged there is nothing left to fall back on, so the answer is a
  // 500 that still has a body and the origin header.
  DamagedTable no_index("/index.html", "broken");
  for (const std::string path : {"/", "/no/such/route"}) {
    AssetAnswer a = ask(path, no_index.table);
    EXPECT_EQ(a.status, 500);
    EXPECT_FALSE(a.body.empty());
    EXPECT_EQ(header(a, "Access-Control-Allow-Origin"), std::string(kOrigin));
  }
  // The damage stays with its own entry; a page that is intact is still served.
  EXPECT_EQ(ask("/setup", no_index.table).status, 200);
}

TEST(AssetTable, HoldsEveryFixtureFileAndNothingElse) {
  std::vector<std::string> keys = asset_keys(fixture_assets());
  // The keys are in byte order, which puts the umlaut after the ASCII names. A file added to the
  // fixture folder has to be added here at its sorted place.
  std::vector<std::string> expected = {
      "/app.js", "/assets/dot-as.bin", "/assets/dot.png", "/assets/shape.svg", "/data.json",
      "/docs/a b.txt", "/docs/copy-a.txt", "/docs/copy-b.txt", "/docs/\xC3\xBC.txt", "/index.html",
      "/inline.html", "/lib/snip.js", "/packs/font-as.txt", "/packs/font.woff2", "/setup.html",
      "/snip.html", "/styles.css", "/sub/index.html"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(asset_iter(fixture_assets()).size(), keys.size());
  for (const auto& [key, packed] : asset_iter(fixture_assets())) {
    EXPECT_FALSE(packed.empty()) << key;
    EXPECT_TRUE(asset_get(fixture_assets(), key)) << key;
  }
}

TEST(AssetTable, IdenticalFilesShareOneByteRun) {
  const AssetEntry* a = asset_find(fixture_assets(), "/docs/copy-a.txt");
  const AssetEntry* b = asset_find(fixture_assets(), "/docs/copy-b.txt");
  ASSERT_TRUE(a && b);
  // Comparing the pointers, not the contents, shows that the bytes are stored once; the file with
  // other contents must point elsewhere.
  EXPECT_EQ(a->data, b->data);
  EXPECT_NE(a->data, asset_find(fixture_assets(), "/docs/a b.txt")->data);
}

// The lookup does no tidying: a missing leading slash, another case, a cut name, a trailing space
// or a trailing slash each miss.
TEST(AssetTable, LookupIsExactAndByteForByte) {
  for (const std::string key : {"index.html", "/Index.html", "/index.htm", "/index.html ", "", "/",
                                "/docs/u.txt", "/docs/copy-a.txt/"})
    EXPECT_FALSE(asset_find(fixture_assets(), key)) << key;
  // The key has 16 characters, and the length of 17 takes in the zero byte after it, so a
  // comparison that stopped at that byte would wrongly succeed.
  EXPECT_FALSE(asset_find(fixture_assets(), std::string("/docs/copy-a.txt\0", 17)));
}

TEST(AssetTable, IndexPlacesManyKeysWithOneProbeEach) {
  // The names are complete before views of them are taken, since growing the vector could move the
  // strings and leave the views dangling.
  std::vector<std::string> owned;
  for (int i = 0; i < 5000; ++i) owned.push_back("/generated/" + std::to_string(i * 7919) + ".js");
  std::vector<std::string_view> keys(owned.begin(), owned.end());
  auto ix = build_asset_index(keys);
  ASSERT_TRUE(ix);
  std::vector<AssetEntry> entries;
  // The entries have no data, because this test only looks up keys and unpacks nothing.
  for (auto k : keys) entries.push_back({k, nullptr, 0, 0, nullptr, 0, false});
  AssetTable t{entries.data(), entries.size(), ix->seed, ix->displacements.data(), ix->displacements.size(),
               ix->slots.data(), ix->slots.size() - 1, nullptr, 0};
  // Address equality shows that each key leads to its own entry and not merely to some entry.
  for (std::size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(asset_find(t, keys[i]), &entries[i]);
  // The generated numbers are multiples of 7919, so 1 is not among them. The slot it leads to may
  // belong to another key, so the lookup has to compare the key itself.
  EXPECT_FALSE(asset_find(t, "/generated/1.js"));
}

// The built-in files can change with the web pages, so this test counts scripts instead of
// expecting fixed numbers. The equality also requires that the index page has no inline script,
// whose hash would add one.
TEST(EmbeddedAssets, EveryEntryDecompressesAndEveryScriptHasItsHash) {
  const AssetTable& t = embedded_assets();
  std::size_t scripts = 0;
  for (const auto& key : asset_keys(t)) {
    EXPECT_TRUE(asset_get(t, key)) << key;
    if (key.size() > 3 && key.substr(key.size() - 3) == ".js") ++scripts;
  }
  EXPECT_EQ(script_hashes(t, "/index.html").size(), scripts);
}

TEST(EmbeddedAssets, EveryPageAnswerCarriesItsNoncesAndTheScriptHashes) {
  const AssetTable& t = embedded_assets();
  std::size_t hashes = script_hashes(t, "/").size();
  for (const auto& key : asset_keys(t)) {
    // The length check comes first because size() - 5 would wrap around for a shorter key.
    if (key.size() < 5 || key.substr(key.size() - 5) != ".html") continue;
    SCOPED_TRACE(key);
    AssetAnswer a = ask(key, t);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, "text/html");
    auto policy = header(a, "Content-Security-Policy");
    ASSERT_TRUE(policy);
    // A placeholder left in the body would mean that a tag went out without a real nonce.
    EXPECT_EQ(a.body.find(kStyleNoncePlaceholder), std::string::npos);
    EXPECT_EQ(a.body.find(kScriptNoncePlaceholder), std::string::npos);
    std::vector<std::string> style = sources(*policy, "style-src");
    const std::regex nonce_attr("<style[^>]* nonce=\"([0-9]+)\"", std::regex::icase);
    // Each nonce found on a style tag must be listed in style-src. A page without such a tag
    // passes with no comparison made.
    for (auto it = std::sregex_iterator(a.body.begin(), a.body.end(), nonce_attr); it != std::sregex_iterator(); ++it)
      EXPECT_NE(std::find(style.begin(), style.end(), "'nonce-" + (*it)[1].str() + "'"), style.end());
    std::vector<std::string> script = sources(*policy, "script-src");
    if (hashes > 0) {
      ASSERT_FALSE(script.empty());
      EXPECT_EQ(script[0], "'self'");
      // 'self' plus one source for each hash and nothing more, so a script nonce in the policy
      // would fail here.
      EXPECT_EQ(script.size(), 1 + script_hashes(t, key).size());
    }
  }
}

}  // namespace
