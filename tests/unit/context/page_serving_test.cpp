/*
 * Checks how a request path is turned into a response: the query and fragment are cut off, the
 * path is decoded and matched to a stored record, and a content type is chosen for the body. The
 * main test sends a list of URL paths through strip_query_and_fragment and then serve_asset, and
 * compares the bodies with the fixture files on disk. The other tests call the cutting, decoding
 * and content type functions on their own, to reach edge cases the fixture does not contain.
 */
#include "context/page_serving.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tavrine {

const AssetTable& fixture_assets();

namespace {

namespace fs = std::filesystem;

// Drops the leading slash of the table path, so the path must not be empty. The check on the
// stream keeps a missing file from passing as an empty one, which the fixture also contains.
std::vector<uint8_t> fixture_bytes(std::string_view table_path) {
  const fs::path file = fs::path(TAVRINE_FIXTURE_DIR) / "assets" / table_path.substr(1);
  std::ifstream in(file, std::ios::binary);
  EXPECT_TRUE(in.good()) << file;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Request {
  const char* url_path;     // path as the URL carries it, query and fragment included
  const char* served_path;  // the record that answers
  const char* content_type;
};

// The rows pin down the order of attempts: the path itself, then with ".html", then with
// "/index.html", and at last the root "/index.html". So "/hud" gives "/hud.html" although
// "/hud/index.html" exists, "/docs" reaches its folder's index, and an unknown path such as
// "/no/such/module.js" still gets the start page, with the type of that page. Trailing and doubled
// slashes are dropped.
const Request kRequests[] = {
    {"/", "/index.html", "text/html"},
    {"", "/index.html", "text/html"},
    {"/hud.html", "/hud.html", "text/html"},
    {"/hud.html/", "/hud.html", "text/html"},
    {"/hud", "/hud.html", "text/html"},  // + ".html", before "/hud/index.html"
    {"/hud/", "/hud.html", "text/html"},
    {"/hud/index.html", "/hud/index.html", "text/html"},
    {"/index", "/index.html", "text/html"},
    {"/docs", "/docs/index.html", "text/html"},  // + "/index.html"
    {"/docs/", "/docs/index.html", "text/html"},
    {"/settings.html?x=1#y", "/settings.html", "text/html"},
    {"/settings?tab=updates", "/settings.html", "text/html"},
    {"/hud.html#top?no", "/hud.html", "text/html"},
    {"/HUD.html", "/index.html", "text/html"},  // letter case matters: last resort
    {"/no/such/module.js", "/index.html", "text/html"},
    {"/%", "/index.html", "text/html"},
    {"/assets/webviewWindow-X%5F1%5F.js", "/assets/webviewWindow-X_1_.js", "text/javascript"},
    {"/assets/webviewWindow-X%5f1_.js", "/assets/webviewWindow-X_1_.js", "text/javascript"},
    {"/assets%2Fwindow-Qm3vT9aZ.js", "/assets/window-Qm3vT9aZ.js", "text/javascript"},
    {"//assets//main-Lp9oKi8u.css", "/assets/main-Lp9oKi8u.css", "text/css"},
    {"/assets/empty-Zz000000.js", "/assets/empty-Zz000000.js", "text/javascript"},
    {"/logo-mark.png", "/logo-mark.png", "image/png"},
    {"/fonts/sample.woff2", "/fonts/sample.woff2", "application/font-woff"},
    {"/caf%C3%A9.txt", "/caf\xC3\xA9.txt", "text/plain"},
    {"/LICENSE", "/LICENSE", "application/octet-stream"},
    {"/noise.bin", "/noise.bin", "application/octet-stream"},
};

TEST(ServeAsset, EveryRequestLandsOnTheRightFileWithItsType) {
  for (const Request& r : kRequests) {
    SCOPED_TRACE(r.url_path);
    const auto served = serve_asset(fixture_assets(), strip_query_and_fragment(r.url_path));
    // Every request in the list has an answer, because the last resort catches the unknown ones;
    // the lines below may then use the result.
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->lookup_path, r.served_path);
    EXPECT_EQ(served->content_type, r.content_type);
    EXPECT_TRUE(served->body == fixture_bytes(r.served_path));
  }
}

TEST(ServeAsset, AnEmptyTableAnswersNothing) {
  // The last resort needs a record for "/index.html" too, so with an empty table even "/" has no
  // answer.
  EXPECT_FALSE(serve_asset(AssetTable{}, "/").has_value());
  EXPECT_FALSE(serve_asset(AssetTable{}, "/hud.html").has_value());
}

TEST(ServeAsset, QueryAndFragmentAreCutAtTheFirstMark) {
  // Whichever mark comes first ends the path, so in "/a.html#c?b" the "?" belongs to the fragment.
  // An escaped "%3F" is no mark, which is why the cut has to come before decoding.
  const std::pair<const char*, const char*> cases[] = {
      {"/a.html?b=1#c", "/a.html"}, {"/a.html#c?b", "/a.html"}, {"/a.html", "/a.html"},
      {"?only=query", ""},          {"/a%3Fb", "/a%3Fb"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_query_and_fragment(in), out) << in;
}

TEST(ServeAsset, PercentEscapesDecodeOnceAndMalformedOnesStay) {
  // One pass only: in "%2541" the "%25" becomes "%" and the "41" after it stays, giving "%41" and
  // not "A". An escape that is cut short or has a non-hex digit is copied unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"%5F", "_"}, {"%5f", "_"},     {"a%2Fb", "a/b"}, {"%2541", "%41"},
      {"%", "%"},   {"100%", "100%"}, {"%4", "%4"},     {"%zz%4g", "%zz%4g"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ContentType, SignatureFirstThenExtension) {
  struct Case {
    const char* path;
    std::string body;
    const char* type;
  };
  // The explicit length is needed because the data contains zero bytes, where a plain literal
  // would end: 8 bytes of signature, 4 of chunk length and 4 of "IHDR" make 16.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // Recognising HTML ignores letter case, a byte order mark and leading blanks, but the tag name
  // has to end there, so "<htmlish>" does not count. Extensions ignore case as well. An unknown
  // extension gives "text/html", while no extension gives "application/octet-stream"; a dot in a
  // folder name or at the start of the file name does not begin an extension.
  const Case cases[] = {
      // The content decides where it is recognised, whatever the name says.
      {"/logo.txt", png, "image/png"},
      {"/font.bin", "wOF2\0\1\0\0", "application/font-woff"},
      {"/font.js", "wOFF\0\1\0\0", "application/font-woff"},
      {"/page", "<!DOCTYPE HTML>\n<html>", "text/html"},
      {"/page.txt", "\xEF\xBB\xBF  <html lang=\"ar\">", "text/html"},
      {"/page.json", "<HTML>", "text/html"},
      // Not a signature: the extension decides.
      {"/x.js", "<htmlish>", "text/javascript"},
      {"/x.JS", "export {}", "text/javascript"},
      {"/x.mjs", "", "text/javascript"},
      {"/x.htm", "hello", "text/html"},
      {"/x.css", "body{}", "text/css"},
      {"/x.json", "{}", "application/json"},
      {"/x.svg", "<svg/>", "image/svg+xml"},
      {"/x.png", "not really", "image/png"},
      {"/x.woff2", "", "application/font-woff"},
      {"/x.woff", "", "application/font-woff"},
      {"/x", "plain", "application/octet-stream"},
      {"/dir.d/file", "plain", "application/octet-stream"},
      {"/.hidden", "plain", "application/octet-stream"},
      {"/x.unheardof", "plain", "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(content_type_for(c.path, bytes_of(c.body)), c.type);
  }
}

}  // namespace
}  // namespace tavrine
