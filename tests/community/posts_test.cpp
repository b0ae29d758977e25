// Writing and editing posts: the draft's field checks as plain functions, and
// the two commands driven through the command table against the fake back end.
#include "app/pictures.hpp"
#include "auth/auth_fixture.hpp"
#include "community/frame.hpp"
#include "community/posts.hpp"
#include "support/error_text.hpp"
#include "support/image_fixtures.hpp"
#include "util/text.hpp"

namespace vq {
namespace {

using test::FakeResponse;
using test::value_or_error;

std::string url_or_error(const std::optional<std::string>& in) {
  return value_or_error([&] { return community::validate_attachment_url(in).value_or("<none>"); });
}

TEST(PostFields, AttachmentUrls) {
  // One text per kind of fault, so a row shows not only that a URL is refused but which check
  // refused it.
  const std::string path = "ERR:첨부 URL 경로는 허용되지 않습니다";
  const std::string malformed = "ERR:첨부 URL 형식이 올바르지 않습니다";
  const std::string https = "ERR:첨부 URL은 인증 정보가 없는 https 주소만 허용됩니다";
  const std::string host = "ERR:첨부 URL의 호스트는 허용되지 않습니다";
  struct Case {
    std::optional<std::string> in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "<none>"},
      {" \t ", "<none>"},
      {" https://cdn.example.com/a.png ", "https://cdn.example.com/a.png"},
      {"HTTPS://203.0.113.5:443", "https://203.0.113.5/"},
      {"https://EXAMPLE.com/ä b?q=1#f", "https://example.com/%C3%A4%20b?q=1#f"},
      {"https://172.32.0.1/x", "https://172.32.0.1/x"},
      {"https://172.15.0.1/", "https://172.15.0.1/"},
      {"https://[fec0::1]/", "https://[fec0::1]/"},
      {"https://[::ffff:8.8.8.8]/", "https://[::ffff:808:808]/"},
      {"https://0.example.com/", "https://0.example.com/"},
      // Scheme and credentials.
      {"http://cdn.example.com/a.png", https},
      {"ftp://cdn.example.com/a", https},
      {"mailto:kim@example.com", https},
      {"https://kim@cdn.example.com/a", https},
      {"https://:pw@cdn.example.com/a", https},
      {"https://kim:pw@cdn.example.com/a", https},
      // Text that is no URL.
      {"cdn.example.com/a.png", malformed},
      {"https://", malformed},
      {"https://exa mple.com/", malformed},
      // Hosts.
      {"https://localhost/a", host},
      {"https://cad.localhost/a", host},
      {"https://127.0.0.1/", host},
      {"https://127.1/", host},
      {"https://0x7f.1/", host},
      {"https://[::1]/", host},
      {"https://[fd00::1]/", host},
      {"https://[fc00::1]/", host},
      {"https://10.1.2.3/", host},
      {"https://172.20.0.1/", host},
      {"https://172.31.255.255/", host},
      {"https://192.168.0.10/", host},
      {"https://169.254.169.254/latest", host},
      {"https://fdn.example.com/", host},  // a domain beginning with a listed prefix
      {"https://fe80.example.com/", host},
      // Added to the text tests: all of fe80::/10, an embedded IPv4, 0.0.0.0/8.
      {"https://[fe80::1]/", host},
      {"https://[fe90::1]/", host},
      {"https://[febf::1]/", host},
      {"https://[::ffff:127.0.0.1]/", host},
      {"https://[::ffff:10.0.0.1]/", host},
      {"https://[::127.0.0.1]/", host},
      {"https://[::]/", host},
      {"https://0.0.0.0/", host},
      {"https://0.1.2.3/", host},
      // Paths, on the raw text and on the parsed path.
      {"https://203.0.113.5/a/../b", path},
      {"https://203.0.113.5/a/%2E%2E/b", path},
      {"https://203.0.113.5/a/.%2e/b", path},
      {"https://203.0.113.5/a/%2e./b", path},
      {"https://203.0.113.5\\a", path},
      {"https://203.0.113.5/a%5Cb", path},
      {"https://203.0.113.5/a/..", path},
      {"https://203.0.113.5/a/..?x", path},
      {"https://203.0.113.5/a/..#x", path},
      {"https://203.0.113.5/a?next=/../b", path},
      {"https://203.0.113.5/a..b/c", "https://203.0.113.5/a..b/c"},
      // The raw checks come first: a backslash on a refused host is a path fault.
      {"http://127.0.0.1\\a", path},
  };
  for (const auto& c : cases) EXPECT_EQ(url_or_error(c.in), c.want) << c.in.value_or("<absent>");
}

// Calls the host test on its own, with texts a URL parser would have rewritten or rejected first.
// Case does not matter, and an IPv6 address may come with or without its brackets.
TEST(PostFields, PrivateOrLocalHosts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},           {"LOCALHOST", true},     {"example.com", false},  {"::1", true},
      {"[::1]", true},       {"[FD12::1]", true},     {"fcc.example", true},   {"172.+16.0.1", true},
      {"172.016.0.1", true}, {"172.16", true},        {"172.32.0.1", false},   {"172.256.0.1", false},
      {"172.x.0.1", false},  {"172.", false},         {"[fe81::1]", true},     {"[fec0::1]", false},
      {"[2001:db8::1]", false}, {"[::ffff:7f00:1]", true}, {"[::ffff:c0a8:1]", true}, {"[::808:808]", false},
      {"0.0.0.0", true},     {"0.example", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(community::is_private_or_local_host(host), want) << host;
}

// A JSON null stands for an absent list, which is not the same input as an empty array. The three
// optional links follow in the order image, file, link.
std::string attachments_or_error(json::value given, std::optional<std::string> image = std::nullopt,
                                 std::optional<std::string> file = std::nullopt,
                                 std::optional<std::string> link = std::nullopt) {
  return value_or_error([&] {
    std::optional<json::array> list;
    if (!given.is_null()) list = given.as_array();
    return json::write(community::parse_post_attachments(list, image, file, link));
  });
}

// Members in more are added after type and url, and one of the same name replaces the value.
json::object entry(std::string type, std::string url, json::object more = {}) {
  json::object o{{"type", std::move(type)}, {"url", std::move(url)}};
  for (auto& [k, v] : more) o[k] = v;
  return o;
}

// Builds the expected JSON as text, so the order of the keys is checked along with their values.
// All five keys are present even when null. Nothing is escaped here, so the arguments must already
// be valid inside a JSON string.
std::string sent(std::string type, std::string url, std::string rest = R"("label":null,"mimeType":null,"sizeBytes":null)") {
  return R"({"type":")" + type + R"(","url":")" + url + R"(",)" + rest + "}";
}

TEST(PostFields, Attachments) {
  const std::string png = "https://cdn.example.com/a.png";
  const std::string pdf = "https://cdn.example.com/b.pdf";
  // The three links alone, in the order image, file, link.
  EXPECT_EQ(attachments_or_error(nullptr, png),
            "[" + sent("image", png, R"("label":"image","mimeType":null,"sizeBytes":null)") + "]");
  // Each link becomes an entry whose type also serves as its label; entries from the list keep the
  // label they were given, or null.
  EXPECT_EQ(attachments_or_error(nullptr, png, pdf, "https://example.com/"),
            "[" + sent("image", png, R"("label":"image","mimeType":null,"sizeBytes":null)") + "," +
                sent("file", pdf, R"("label":"file","mimeType":null,"sizeBytes":null)") + "," +
                sent("link", "https://example.com/", R"("label":"link","mimeType":null,"sizeBytes":null)") + "]");
  // The image link repeats an earlier entry: kept once, where the entry was.
  EXPECT_EQ(attachments_or_error(json::array{entry("image", png, {{"label", "첫 그림"}}), entry("file", pdf)}, png),
            "[" + sent("image", png, R"("label":"첫 그림","mimeType":null,"sizeBytes":null)") + "," + sent("file", pdf) +
                "]");
  // The same URL under another type is no repeat; the URL compared is the checked one.
  EXPECT_EQ(attachments_or_error(json::array{entry("image", png), entry("link", png), entry("image", " " + png)}),
            "[" + sent("image", png) + "," + sent("link", png) + "]");

  // 30 kept; what follows, malformed or not, is ignored. Repeats do not count.
  json::array many, thirty;
  // Five more than the limit of 30, all with different URLs, so nothing is lost as a repeat and
  // only the limit can shorten the list.
  for (int i = 0; i < 35; ++i) many.emplace_back(entry("link", "https://example.com/" + std::to_string(i)));
  for (int i = 0; i < 30; ++i) thirty.emplace_back(many[i]);
  std::string thirty_sent = "[";
  for (int i = 0; i < 30; ++i) thirty_sent += (i ? "," : "") + sent("link", "https://example.com/" + std::to_string(i));
  thirty_sent += "]";
  EXPECT_EQ(json::parse(attachments_or_error(many)).as_array().size(), 30u);
  EXPECT_EQ(attachments_or_error(many), thirty_sent);
  // The number 42 would fail the list anywhere among the first 30. As the 31st item it is not
  // looked at, because reading stops once 30 entries are kept.
  auto malformed_31st = thirty;
  malformed_31st.emplace_back(42);
  EXPECT_EQ(attachments_or_error(malformed_31st), thirty_sent);
  // A copy of the first entry goes in at index 1, giving 31 items with 30 distinct ones. If
  // repeats counted towards the limit, the last link would be missing from the result.
  auto with_repeat = thirty;
  with_repeat.insert(with_repeat.begin() + 1, thirty[0]);
  EXPECT_EQ(attachments_or_error(with_repeat), thirty_sent);
  EXPECT_EQ(attachments_or_error(thirty, png), thirty_sent);  // the image link is the 31st

  // Each row is sent as a list of one entry. Only the last three members are spelled out, as the
  // type and URL of the result can be worked out from the input.
  struct Case {
    json::object given;
    std::string want;  // the sent entry's label, mimeType and sizeBytes, or "ERR:" + text
  };
  // The outcome when label, mimeType and sizeBytes are all absent or count as absent.
  const std::string n = R"("label":null,"mimeType":null,"sizeBytes":null)";
  // Longer than the label limit; 120 of the 200 letters are kept and the entry is not refused.
  const std::string label200(200, 'L');
  // A MIME type is trimmed, lower-cased and stripped of characters such as ";" and "=", so the
  // charset runs into the subtype. It then needs exactly one slash with text on both sides, and an
  // image entry needs an image type. The size limit of 52428800 (50 * 1024 * 1024) is inclusive;
  // 1.0 is refused because only integers count, and the largest 64-bit value is "too big", not
  // malformed. A label or MIME type that is no string becomes null, but a type or url that is no
  // string is refused.
  const std::vector<Case> cases = {
      {entry(" link ", pdf), n},
      {entry("file", pdf, {{"mimeType", "Image/PNG"}}), R"("label":null,"mimeType":"image/png","sizeBytes":null)"},
      {entry("image", pdf, {{"mimeType", " Image/PNG "}}), R"("label":null,"mimeType":"image/png","sizeBytes":null)"},
      {entry("file", pdf, {{"mimeType", "application/pdf"}}),
       R"("label":null,"mimeType":"application/pdf","sizeBytes":null)"},
      {entry("file", pdf, {{"mimeType", "text/plain; charset=utf-8"}}),
       R"("label":null,"mimeType":"text/plaincharsetutf-8","sizeBytes":null)"},
      {entry("file", pdf, {{"mimeType", "application/vnd.ms-excel"}}),
       R"("label":null,"mimeType":"application/vnd.ms-excel","sizeBytes":null)"},
      {entry("file", pdf, {{"mimeType", "  "}}), n},
      {entry("file", pdf, {{"mimeType", 7}}), n},
      {entry("file", pdf, {{"mimeType", "image"}}), "ERR:첨부 MIME 형식이 올바르지 않습니다"},
      {entry("file", pdf, {{"mimeType", "image/"}}), "ERR:첨부 MIME 형식이 올바르지 않습니다"},
      {entry("file", pdf, {{"mimeType", "/png"}}), "ERR:첨부 MIME 형식이 올바르지 않습니다"},
      {entry("file", pdf, {{"mimeType", "a/b/c"}}), "ERR:첨부 MIME 형식이 올바르지 않습니다"},
      {entry("file", pdf, {{"mimeType", ".a/b"}}), "ERR:첨부 MIME 형식이 올바르지 않습니다"},
      {entry("file", pdf, {{"mimeType", "한글"}}), "ERR:첨부 MIME 형식이 올바르지 않습니다"},
      {entry("image", pdf, {{"mimeType", "application/pdf"}}), "ERR:이미지 첨부는 image MIME만 허용됩니다"},
      {entry("file", pdf, {{"sizeBytes", 52428800}}), R"("label":null,"mimeType":null,"sizeBytes":52428800)"},
      {entry("file", pdf, {{"sizeBytes", 0}}), R"("label":null,"mimeType":null,"sizeBytes":0)"},
      {entry("file", pdf, {{"sizeBytes", nullptr}}), n},
      {entry("file", pdf, {{"sizeBytes", 52428801}}), "ERR:첨부 파일 크기는 50MB 이하여야 합니다"},
      {entry("file", pdf, {{"sizeBytes", 18446744073709551615ull}}), "ERR:첨부 파일 크기는 50MB 이하여야 합니다"},
      {entry("file", pdf, {{"sizeBytes", -1}}), "ERR:첨부 파일 크기 형식이 올바르지 않습니다"},
      {entry("file", pdf, {{"sizeBytes", 1.5}}), "ERR:첨부 파일 크기 형식이 올바르지 않습니다"},
      {entry("file", pdf, {{"sizeBytes", 1.0}}), "ERR:첨부 파일 크기 형식이 올바르지 않습니다"},
      {entry("file", pdf, {{"sizeBytes", "100"}}), "ERR:첨부 파일 크기 형식이 올바르지 않습니다"},
      {entry("file", pdf, {{"sizeBytes", true}}), "ERR:첨부 파일 크기 형식이 올바르지 않습니다"},
      {entry("file", pdf, {{"label", " 도면\r\n설명\x01 "}}), R"("label":"도면\n설명","mimeType":null,"sizeBytes":null)"},
      {entry("file", pdf, {{"label", label200}}),
       R"("label":")" + std::string(120, 'L') + R"(","mimeType":null,"sizeBytes":null)"},
      {entry("file", pdf, {{"label", " \x02 "}}), n},
      {entry("file", pdf, {{"label", 5}}), n},
      {json::object{{"url", pdf}}, "ERR:첨부 유형이 필요합니다"},
      {json::object{{"type", 1}, {"url", pdf}}, "ERR:첨부 유형이 필요합니다"},
      {entry("Image", pdf), "ERR:지원하지 않는 첨부 유형입니다"},
      {entry("video", pdf), "ERR:지원하지 않는 첨부 유형입니다"},
      {json::object{{"type", "file"}}, "ERR:첨부 URL이 필요합니다"},
      {json::object{{"type", "file"}, {"url", 5}}, "ERR:첨부 URL이 필요합니다"},
      {entry("file", "  "), "ERR:첨부 URL이 필요합니다"},
      {entry("file", "http://cdn.example.com/b.pdf"), "ERR:첨부 URL은 인증 정보가 없는 https 주소만 허용됩니다"},
      {entry("file", "https://10.0.0.2/b.pdf"), "ERR:첨부 URL의 호스트는 허용되지 않습니다"},
  };
  for (const auto& c : cases) {
    auto got = attachments_or_error(json::array{c.given});
    if (c.want.starts_with("ERR:")) {
      EXPECT_EQ(got, c.want) << json::write(c.given);
      continue;
    }
    // The type goes out trimmed but is matched with its case, which is why " link " passes above
    // and "Image" does not.
    auto type = json::view(c.given.at("type").as_string());
    EXPECT_EQ(got, "[" + sent(std::string(text::trim(type)), pdf, c.want) + "]") << json::write(c.given);
  }
  // The first failing entry fails the list; an entry that is no object fails it too.
  EXPECT_EQ(attachments_or_error(json::array{entry("file", pdf), "https://x.example/", entry("video", pdf)}),
            "ERR:첨부 항목 형식이 올바르지 않습니다");
  // Nothing given yields an empty array, never null.
  EXPECT_EQ(attachments_or_error(json::array{}, std::nullopt, std::nullopt, std::nullopt), "[]");
}

// These fields are treated unequally on bad input: titles and share fields raise an error, while
// tags and categories quietly drop what they can't use.
TEST(PostFields, TitlesTagsCategoriesShareFields) {
  auto title = [](std::string_view t) { return value_or_error([&] { return community::validate_post_title(t); }); };
  // The minimum is counted in characters after clean-up. "가" is one character despite its three
  // bytes, and two control characters between spaces leave nothing.
  const std::string too_short = "ERR:제목은 2자 이상 입력해 주세요";
  EXPECT_EQ(title("가"), too_short);
  EXPECT_EQ(title("  a\n"), too_short);
  EXPECT_EQ(title(" \x01\x02 "), too_short);
  EXPECT_EQ(title("\x01가나\x02 "), "가나");
  // Too long is no error: 200 characters are cut to 120.
  std::string long_title;
  for (int i = 0; i < 200; ++i) long_title += "제";
  std::string cut;
  for (int i = 0; i < 120; ++i) cut += "제";
  EXPECT_EQ(title(long_title), cut);

  using Tags = std::vector<std::string>;
  const std::string thirty(30, 'k');
  // Each tag loses its "#" signs, spaces and punctuation other than "-" and "_", and is cut at 24
  // characters. Letters and digits of other scripts stay, such as "٣". Repeats are compared with
  // their case, so "CAD" and "cad" both remain. Empty tags and repeats do not use up the limit of
  // eight: the row from "a" to "h" holds ten items and still yields eight.
  const std::vector<std::pair<std::optional<Tags>, Tags>> tags = {
      {std::nullopt, {}},
      {Tags{"#CAD", "cad", "CAD", "#", "a,b c", "x-y_z"}, {"CAD", "cad", "abc", "x-y_z"}},
      {Tags{"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9", "t10"}, {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8"}},
      {Tags{"a", "", "a", "b", "c", "d", "e", "f", "g", "h"}, {"a", "b", "c", "d", "e", "f", "g", "h"}},
      {Tags{thirty}, {std::string(24, 'k')}},
      {Tags{" ##렌더링 팁! ", "# 한글", "٣d", "x#y"}, {"렌더링팁", "한글", "٣d", "xy"}},
  };
  for (const auto& [in, want] : tags) EXPECT_EQ(community::normalize_post_tags(in), want) << (in ? in->size() : 0);

  // The Korean names of two boards are mapped to their ids. An unknown category such as "max"
  // becomes none instead of an error, unlike an unknown board id.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> categories = {
      {std::nullopt, std::nullopt}, {" AutoCAD ", "autocad"}, {"자유", "free"},   {"자유게시판", "free"},
      {"FREE", "free"},             {"취업", "jobs"},         {"jobs", "jobs"},   {"Revit", "revit"},
      {"sketchup", "sketchup"},     {"rhino", "rhino"},       {"  ", std::nullopt}, {"max", std::nullopt},
  };
  for (const auto& [in, want] : categories)
    EXPECT_EQ(community::normalize_cad_category(in), want) << in.value_or("<absent>");

  // Absent or blank means "general"; anything else is trimmed and must match with its case, so
  // "General" is refused.
  auto share = [](std::optional<std::string> v) { return value_or_error([&] { return community::validate_share_type(v); }); };
  EXPECT_EQ(share(std::nullopt), "general");
  EXPECT_EQ(share("  "), "general");
  EXPECT_EQ(share(" modeling_asset "), "modeling_asset");
  EXPECT_EQ(share("rendering_prompt"), "rendering_prompt");
  EXPECT_EQ(share("General"), "ERR:지원하지 않는 공유 유형입니다");

  // The source is lower-cased, stripped to ASCII letters, digits, "-" and "_", and cut at 32. A
  // blank input means no source, but a text that had characters and lost them all, like "!!!" or
  // "렌더링", is an error.
  auto source = [](std::optional<std::string> v) {
    return value_or_error([&] { return community::validate_share_source(v).value_or("<none>"); });
  };
  EXPECT_EQ(source(std::nullopt), "<none>");
  EXPECT_EQ(source("   "), "<none>");
  EXPECT_EQ(source("Render Session!"), "rendersession");
  EXPECT_EQ(source(" prompt-gallery_2 "), "prompt-gallery_2");
  EXPECT_EQ(source(std::string(40, 'S')), std::string(32, 's'));
  EXPECT_EQ(source("!!!"), "ERR:공유 출처 형식이 올바르지 않습니다");
  EXPECT_EQ(source("렌더링"), "ERR:공유 출처 형식이 올바르지 않습니다");
}

// Drives the commands by name, so argument reading, field checks, the request and the shaping of
// the answer are tested together.
struct CommunityPosts : test::AuthFixture {
  const std::string path = "/community/posts";
  // The smallest draft that passes each check of a create; a test replaces single fields to break
  // one. An update needs a postId on top.
  json::object base_args() { return {{"boardId", "free"}, {"title", "첫 글"}, {"body", "본문"}}; }
  // The command's failure, or "" when it succeeded; nothing may be sent on failure.
  std::string failure(std::string_view command, json::object args) {
    // Requests left over from an earlier call would make the emptiness check below fail, so they
    // are dropped first.
    backend.clear_requests();
    auto r = invoke(command, std::move(args));
    if (r.ok) return "";
    EXPECT_TRUE(backend.requests().empty()) << command << ": " << r.error;
    return r.error;
  }
};

TEST_F(CommunityPosts, CreateSendsTheWholeDraft) {
  sign_in();
  const auto b = backend.base_url();
  // The answer uses paths relative to the back end, to show that they are made absolute before the
  // page sees them.
  backend.route("POST", path,
                FakeResponse::json(200, json::object{{"id", "p-9"},
                                                     {"imageUrl", "/media/a.png"},
                                                     {"attachments", json::array{json::object{{"url", "/media/a.png"}}}}}));
  // Nearly every value here needs cleaning: the board id has spaces and capitals, the title a
  // control character, the body a CRLF, and the link a default port. The attachment carries an
  // unknown member, "extra", which must not be sent.
  json::object args{{"boardId", " AutoCAD "},
                    {"title", " 도면 \x01정리 팁 "},
                    {"body", "첫 줄\r\n둘째 줄"},
                    {"tags", json::array{"#CAD", "cad", "CAD", "#", "a,b c", "x-y_z"}},
                    {"cadCategory", "자유"},
                    {"shareType", "rendering_prompt"},
                    {"sourceType", "Render Session!"},
                    {"sourceId", " rs-1 "},
                    {"sourceLanguage", "ko"},
                    {"imageUrl", "https://cdn.example.com/a.png"},
                    {"fileUrl", nullptr},
                    {"linkUrl", "HTTPS://Example.com:443"},
                    {"attachments", json::array{json::object{{"type", "file"},
                                                             {"url", "https://cdn.example.com/b.pdf"},
                                                             {"label", "도면"},
                                                             {"mimeType", "Application/PDF"},
                                                             {"sizeBytes", 2048},
                                                             {"extra", true}}}}};
  auto r = invoke("community_post_create", args);
  ASSERT_TRUE(r.ok) << r.error;
  // The saved post as the page shows it: the picture on this http back end is
  // not drawn by the picture rule (a kept reference), the untyped attachment
  // stays a link.
  EXPECT_EQ(json::write(r.value), R"({"id":"p-9","imageUrl":")" + community::kept_reference(b + "/media/a.png") +
                                      R"(","attachments":[{"url":")" + b + R"(/media/a.png"}]})");
  auto sent = backend.requests("POST", path);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer acc-1");
  // Compared as text, so the order of the keys counts. The listed attachment comes first, followed
  // by entries made from imageUrl and linkUrl; the null fileUrl adds none. The link entry holds
  // the normalised URL, the same as the linkUrl member.
  EXPECT_EQ(sent[0].body,
            R"({"boardId":"autocad","title":"도면 정리 팁","body":"첫 줄\n둘째 줄","tags":["CAD","cad","abc","x-y_z"],)"
            R"("cadCategory":"free","shareType":"rendering_prompt","sourceType":"rendersession","sourceId":"rs-1",)"
            R"("sourceLanguage":"ko","imageUrl":"https://cdn.example.com/a.png","fileUrl":null,)"
            R"("linkUrl":"https://example.com/","attachments":[)"
            R"({"type":"file","url":"https://cdn.example.com/b.pdf","label":"도면","mimeType":"application/pdf","sizeBytes":2048},)"
            R"({"type":"image","url":"https://cdn.example.com/a.png","label":"image","mimeType":null,"sizeBytes":null},)"
            R"({"type":"link","url":"https://example.com/","label":"link","mimeType":null,"sizeBytes":null}]})");

  // The least a draft needs: every key present, defaults for the rest.
  backend.clear_requests();
  // A two-character title is just long enough, and an empty body is allowed.
  ASSERT_TRUE(invoke("community_post_create", {{"boardId", "jobs"}, {"title", "구인"}, {"body", ""}}).ok);
  sent = backend.requests("POST", path);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            R"({"boardId":"jobs","title":"구인","body":"","tags":[],"cadCategory":null,"shareType":"general",)"
            R"("sourceType":null,"sourceId":null,"sourceLanguage":null,"imageUrl":null,"fileUrl":null,)"
            R"("linkUrl":null,"attachments":[]})");

  // A create must return its record; a failure status names the action.
  backend.route("POST", path, FakeResponse::empty(204));
  // A 204 is a parse failure here although the status reports success; the same answer to an
  // update gives null.
  EXPECT_TRUE(invoke("community_post_create", base_args()).error.starts_with("응답 파싱 실패: "));
  backend.route("POST", path, FakeResponse::text(500, "서버 오류"));
  EXPECT_EQ(invoke("community_post_create", base_args()).error, "커뮤니티 게시글 등록 실패 (HTTP 500) - 서버 오류");
}

// An update sends ten keys, the thirteen of a create less sourceType, sourceId and sourceLanguage.
// "!!!" and "KO" would both fail a create, and here they are neither checked nor sent.
TEST_F(CommunityPosts, UpdateSendsTheWholeDraftWithoutSource) {
  sign_in();
  const std::string post = path + "/p-1";
  // The relative fileUrl in the answer comes back to the caller with the base URL in front.
  backend.route("PATCH", post, FakeResponse::json(200, json::object{{"id", "p-1"}, {"fileUrl", "/f/x.dwg"}}));
  // Only the title changed: every other key goes out as its default.
  auto r = invoke("community_post_update", {{"postId", " p-1 "},
                                            {"boardId", "free"},
                                            {"title", "새 제목"},
                                            {"body", "본문"},
                                            {"sourceType", "!!!"},
                                            {"sourceLanguage", "KO"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(json::write(r.value), R"({"id":"p-1","fileUrl":")" + backend.base_url() + R"(/f/x.dwg"})");
  auto sent = backend.requests("PATCH", post);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer acc-1");
  // The update does not merge with the stored post: a field left out of the arguments is sent as
  // its default and so clears what was there. The caller has to pass every field it wants to keep.
  EXPECT_EQ(sent[0].body,
            R"({"boardId":"free","title":"새 제목","body":"본문","tags":[],"cadCategory":null,"shareType":"general",)"
            R"("imageUrl":null,"fileUrl":null,"linkUrl":null,"attachments":[]})");

  backend.clear_requests();
  ASSERT_TRUE(invoke("community_post_update", {{"postId", "p-1"},
                                               {"boardId", "revit"},
                                               {"title", "제목"},
                                               {"body", ""},
                                               {"tags", json::array{"BIM"}},
                                               {"cadCategory", "Revit"},
                                               {"shareType", "modeling_asset"},
                                               {"fileUrl", "https://cdn.example.com/m.rvt"}})
                  .ok);
  sent = backend.requests("PATCH", post);
  ASSERT_EQ(sent.size(), 1u);
  // The fileUrl appears twice, as its own member and as an attachment of type file, the same as in
  // a create.
  EXPECT_EQ(sent[0].body,
            R"({"boardId":"revit","title":"제목","body":"","tags":["BIM"],"cadCategory":"revit",)"
            R"("shareType":"modeling_asset","imageUrl":null,"fileUrl":"https://cdn.example.com/m.rvt","linkUrl":null,)"
            R"("attachments":[{"type":"file","url":"https://cdn.example.com/m.rvt","label":"file","mimeType":null,)"
            R"("sizeBytes":null}]})");

  // An empty 2xx is success with null (the screen reloads the post).
  backend.route("PATCH", post, FakeResponse::empty(204));
  // The route now answers 204, and r.value must be null and not an error.
  r = invoke("community_post_update", {{"postId", "p-1"}, {"boardId", "free"}, {"title", "제목"}, {"body", ""}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_null());
  // The error body is JSON, yet it is quoted whole in the failure text; its message member is not
  // picked out.
  backend.route("PATCH", post, FakeResponse::text(403, R"({"message":"권한 없음"})"));
  EXPECT_EQ(invoke("community_post_update", {{"postId", "p-1"}, {"boardId", "free"}, {"title", "제목"}, {"body", ""}})
                .error,
            R"(커뮤니티 게시글 수정 실패 (HTTP 403) - {"message":"권한 없음"})");
}

// The page edits a post whose picture it got as the core's reference: the
// edit sends the picture's source back, untouched.
TEST_F(CommunityPosts, AnEditSendsBackThePictureTheReferenceStandsFor) {
  sign_in();
  const std::string post = path + "/p-1";
  const std::string picture = "https://cdn.velqor.studio/p/a.png";
  // This route serves the page's read and also the read the update makes to turn references back
  // into the stored pictures.
  backend.route("GET", post, FakeResponse::json(200, json::object{{"id", "p-1"}, {"title", "제목"}, {"imageUrl", picture},
                                                                   {"attachments", json::array{json::object{
                                                                       {"type", "image"}, {"url", picture}}}}}));
  backend.route("PATCH", post, FakeResponse::json(200, json::object{{"id", "p-1"}}));
  auto read = invoke("community_post_get", {{"postId", "p-1"}});
  ASSERT_TRUE(read.ok) << read.error;
  const auto ref = read.value.at("imageUrl");
  // The page holds a reference and not the link. Without this check the test would prove nothing,
  // since a plain https link would be accepted and sent back as well.
  ASSERT_TRUE(json::view(ref.as_string()).starts_with("vqpic:"));
  // One reference is used for both the field and the attachment, because both hold the same
  // picture URL in the stored post.
  ASSERT_TRUE(invoke("community_post_update", {{"postId", "p-1"},
                                               {"boardId", "free"},
                                               {"title", "제목"},
                                               {"body", ""},
                                               {"imageUrl", ref},
                                               {"attachments", json::array{json::object{{"type", "image"}, {"url", ref}}}}})
                  .ok);
  auto sent = backend.requests("PATCH", post);
  ASSERT_EQ(sent.size(), 1u);
  const auto body = sent[0].json();
  // Compared with the link as first stored, so neither the reference nor a rewritten form of the
  // URL may reach the back end.
  EXPECT_EQ(body.at("imageUrl"), json::value(picture));
  EXPECT_EQ(body.at("attachments").at(0).at("url"), json::value(picture));
  // A reference that stands for no picture of the post is refused.
  EXPECT_FALSE(invoke("community_post_update", {{"postId", "p-1"},
                                                {"boardId", "free"},
                                                {"title", "제목"},
                                                {"body", ""},
                                                {"imageUrl", "vqpic:00000000000000000000000000000000"}})
                   .ok);
}

// What the page may not draw is still the post's: an edit that leaves a
// picture alone gives it back exactly as it is stored, whether the page drew
// it or not; one the user took out or replaced is sent as the user's change.
TEST_F(CommunityPosts, AnEditGivesBackEveryStoredPictureItDidNotTouch) {
  sign_in();
  const std::string post = path + "/p-1";
  backend.route("PATCH", post, FakeResponse::empty(204));
  // Fills in all five members, so the comparison with the sent attachments covers the label, type
  // and size as well as the URL.
  auto image = [](const std::string& url) {
    return json::object{{"type", "image"}, {"url", url}, {"label", "도면"}, {"mimeType", "image/png"}, {"sizeBytes", 10}};
  };
  // An attachment that is no image, to show that turning pictures into references and back leaves
  // its neighbours and their order alone.
  const json::object manual{{"type", "file"},
                            {"url", "https://cdn.example.com/m.pdf"},
                            {"label", "설명서"},
                            {"mimeType", "application/pdf"},
                            {"sizeBytes", 2048}};
  const std::string fits = test::png_data_url(4, 4);
  // 20000 by 20000 is 400 million pixels, past the bound for pictures that are drawn, while the 4
  // by 4 one above is within it.
  const std::string bomb = test::picture_data_url("image/png", test::blank_png_bytes(20000, 20000));
  struct Case {
    std::string name;
    json::value image_url;  // as stored
    json::array attachments;
  };
  // Many of these URLs would fail the attachment check if typed in by a user, such as the http
  // links, the data URLs and the bare path. They can go back only because a reference stands for
  // them during the checks. The row with a null imageUrl has to stay null, though an image
  // attachment is present.
  const std::vector<Case> cases = {
      {"http link", json::value("http://cdn.example.com/a.png"), json::array{image("http://cdn.example.com/a.png"), manual}},
      {"scheme in capitals", json::value("HTTPS://cdn.example.com/a.png"),
       json::array{image("HTTPS://cdn.example.com/a.png")}},
      {"data URL past the pixel bound", json::value(bomb), json::array{image(bomb)}},
      // Drawn, yet no https link the attachment check would take.
      {"data URL", json::value(fits), json::array{image(fits)}},
      // Made absolute for the page (an http link on this back end); it goes back as stored.
      {"stored path", json::value("/media/a.png"), json::array{image("/media/a.png")}},
      {"image attachment alone", json::value(nullptr), json::array{manual, image("http://cdn.example.com/b.png")}},
      {"https link", json::value("https://cdn.example.com/a.png"), json::array{image("https://cdn.example.com/a.png")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass stores another post under the same id, so the update of this pass must work from
    // this answer and not from one read earlier.
    backend.route("GET", post,
                  FakeResponse::json(200, json::object{{"id", "p-1"},
                                                       {"title", "제목"},
                                                       {"imageUrl", c.image_url},
                                                       {"attachments", c.attachments}}));
    auto read = invoke("community_post_get", {{"postId", "p-1"}});
    ASSERT_TRUE(read.ok) << read.error;
    // The page never gets a picture as it came.
    EXPECT_EQ(json::write(read.value).find("cdn.example.com/a.png"), std::string::npos);
    // The editor sends back what it was given, with the typo fixed.
    backend.clear_requests();
    // The picture field and the attachments are passed exactly as they were read, which leaves the
    // title as the only change.
    auto edit = invoke("community_post_update", {{"postId", "p-1"},
                                                 {"boardId", "free"},
                                                 {"title", "제목 고침"},
                                                 {"body", ""},
                                                 {"imageUrl", read.value.at("imageUrl")},
                                                 {"attachments", read.value.at("attachments")}});
    ASSERT_TRUE(edit.ok) << edit.error;
    auto sent = backend.requests("PATCH", post);
    ASSERT_EQ(sent.size(), 1u);
    const auto body = sent[0].json();
    EXPECT_EQ(body.at("title"), json::value("제목 고침"));
    // EXPECT_TRUE with a shortened text, since EXPECT_EQ would print both values in full on
    // failure and a data URL can be very long.
    EXPECT_TRUE(body.at("imageUrl") == c.image_url) << json::write(body.at("imageUrl")).substr(0, 80);
    // The whole list must match. The image link repeats the URL of the image entry, so it adds no
    // second entry and the stored label "도면" is kept.
    EXPECT_TRUE(body.at("attachments") == json::value(c.attachments)) << json::write(body.at("attachments")).substr(0, 300);
  }

  // Taken out, the picture is gone; replaced, the new link is sent.
  const std::string stored = "http://cdn.example.com/a.png";
  backend.route("GET", post,
                FakeResponse::json(200, json::object{{"id", "p-1"},
                                                     {"imageUrl", stored},
                                                     {"attachments", json::array{image(stored), manual}}}));
  auto read = invoke("community_post_get", {{"postId", "p-1"}});
  ASSERT_TRUE(read.ok) << read.error;
  // Index 1 is the manual, as the image comes first in the stored list.
  const auto kept_manual = read.value.at("attachments").at(1);
  backend.clear_requests();
  // With no imageUrl argument and no image in the list, the picture counts as taken out. It must
  // not be brought back from the stored post, even though that still has it.
  ASSERT_TRUE(invoke("community_post_update", {{"postId", "p-1"},
                                               {"boardId", "free"},
                                               {"title", "제목"},
                                               {"body", ""},
                                               {"attachments", json::array{kept_manual}}})
                  .ok);
  auto sent = backend.requests("PATCH", post);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].json().at("imageUrl").is_null());
  EXPECT_EQ(sent[0].json().at("attachments"), json::value(json::array{manual}));
  backend.clear_requests();
  // A plain https link needs no reference; it goes through the usual checks and replaces the
  // stored picture.
  ASSERT_TRUE(invoke("community_post_update", {{"postId", "p-1"},
                                               {"boardId", "free"},
                                               {"title", "제목"},
                                               {"body", ""},
                                               {"imageUrl", "https://cdn.example.com/new.png"},
                                               {"attachments", json::array{kept_manual}}})
                  .ok);
  sent = backend.requests("PATCH", post);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json().at("imageUrl"), json::value("https://cdn.example.com/new.png"));
}

// A reference stands for the post's picture as it is stored when the edit is
// sent, not for what the core happens to remember: one the core has let go of
// still gives the picture back, and one the stored post no longer has is
// refused before anything is sent, never turned into an erase.
TEST_F(CommunityPosts, AnEditReadsItsPicturesFromThePostAsStoredNow) {
  sign_in();
  const std::string post = path + "/p-1";
  const std::string picture = "https://cdn.example.com/a.png";
  // Swaps the post the back end holds, which lets the test change the picture between the page's
  // read and its edit.
  auto stored = [&](const std::string& url) {
    backend.route("GET", post, FakeResponse::json(200, json::object{{"id", "p-1"}, {"imageUrl", url}}));
  };
  backend.route("PATCH", post, FakeResponse::empty(204));
  stored(picture);
  auto read = invoke("community_post_get", {{"postId", "p-1"}});
  ASSERT_TRUE(read.ok) << read.error;
  const auto ref = read.value.at("imageUrl");
  // Kept and sent again unchanged below, so the different outcomes come only from the stored post
  // and the state of the reference map.
  json::object edit{{"postId", "p-1"}, {"boardId", "free"}, {"title", "제목"}, {"body", ""}, {"imageUrl", ref}};
  // The refusal asks the user to open the post again, because a fresh read gives a reference that
  // matches the stored picture.
  const std::string reopen = "게시글의 이미지를 확인하지 못했습니다. 게시글을 다시 열어 수정해 주세요";

  // Changed elsewhere since the page read it: the newer picture stays.
  stored("https://cdn.example.com/newer.png");
  backend.clear_requests();
  // The reference was made for a.png and the post now holds newer.png, so it matches no stored
  // picture and the edit stops.
  EXPECT_EQ(invoke("community_post_update", edit).error, reopen);
  // Looks at the PATCH requests alone, because resolving a reference needs a GET of the post
  // first.
  EXPECT_TRUE(backend.requests("PATCH", post).empty());

  // The core's bounded map has forgotten the reference (or the studio started again).
  stored(picture);
  auto& pictures = pictures::picture_service(*app.app());
  // References are looked up per account, so the flooding below has to use the same one as the
  // commands.
  const auto account = pictures.account();
  std::vector<json::value> others;
  // The "<=" makes one more reference than the map can hold, which pushes out the one the page was
  // given.
  for (std::size_t i = 0; i <= pictures::kMaxRefs; ++i)
    others.emplace_back("https://cdn.example.com/other/" + std::to_string(i) + ".png");
  // The pointers are collected only after others is complete, since growing the vector would move
  // its elements and leave earlier pointers dangling.
  std::vector<json::value*> values;
  for (auto& v : others) values.push_back(&v);
  app.run(pictures.to_refs(account, values));
  // Makes sure the reference really is forgotten; otherwise the update below could succeed from
  // memory and prove nothing about reading the stored post.
  ASSERT_FALSE(app.run(pictures.source_of(account, std::string(json::view(ref.as_string())))));
  backend.clear_requests();
  auto r = invoke("community_post_update", edit);
  ASSERT_TRUE(r.ok) << r.error;
  auto sent = backend.requests("PATCH", post);
  ASSERT_EQ(sent.size(), 1u);
  // Although the map no longer knows the reference, the link found in the stored post is what gets
  // sent.
  EXPECT_EQ(sent[0].json().at("imageUrl"), json::value(picture));

  // A reference of no picture of the post is refused the same way.
  edit["imageUrl"] = "vqpic:00000000000000000000000000000000";
  backend.clear_requests();
  EXPECT_EQ(invoke("community_post_update", edit).error, reopen);
  EXPECT_TRUE(backend.requests("PATCH", post).empty());
}

TEST_F(CommunityPosts, FirstFailingCheckWinsAndNothingIsSent) {
  // Both routes would answer with success, so a refusal must come from the checks and not from a
  // missing route.
  backend.route("POST", path, FakeResponse::json(200, json::object{{"id", "p-9"}}));
  backend.route("PATCH", path + "/p-1", FakeResponse::json(200, json::object{{"id", "p-1"}}));
  // Starts from a valid draft and lets extra replace single fields. The postId goes in first, so a
  // row can override it with a bad one.
  auto with = [&](json::object extra, bool update = false) {
    auto args = base_args();
    if (update) args["postId"] = "p-1";
    for (auto& [k, v] : extra) args[k] = v;
    return args;
  };
  // An item that is no object, which fails the attachment list by itself without depending on any
  // URL.
  const json::array bad_list{7};
  struct Case {
    json::object args;
    std::string want;
  };
  // Each row breaks two checks; the earlier one in the command's order wins.
  const std::vector<Case> create = {
      {with({{"boardId", "자유"}, {"title", "가"}}), "지원하지 않는 게시판입니다"},
      {with({{"title", "가"}, {"shareType", "General"}}), "제목은 2자 이상 입력해 주세요"},
      {with({{"shareType", "General"}, {"sourceType", "!!!"}}), "지원하지 않는 공유 유형입니다"},
      {with({{"sourceType", "!!!"}, {"sourceId", "a b"}}), "공유 출처 형식이 올바르지 않습니다"},
      {with({{"sourceId", " "}, {"sourceLanguage", "KO"}}), "공유 원본 ID 형식이 올바르지 않습니다"},
      {with({{"sourceLanguage", "KO"}, {"imageUrl", "http://x.example/a.png"}}), "지원하지 않는 언어: KO"},
      {with({{"imageUrl", "https://127.0.0.1/a.png"}, {"fileUrl", "https://x.example\\f"}}),
       "첨부 URL의 호스트는 허용되지 않습니다"},
      {with({{"fileUrl", "https://x.example\\f"}, {"linkUrl", "http://x.example/"}}), "첨부 URL 경로는 허용되지 않습니다"},
      {with({{"linkUrl", "http://x.example/"}, {"attachments", bad_list}}),
       "첨부 URL은 인증 정보가 없는 https 주소만 허용됩니다"},
      {with({{"attachments", bad_list}}), "첨부 항목 형식이 올바르지 않습니다"},
  };
  // The order differs from a create: the post id comes first and the share type moves behind the
  // attachments. An unusable tag or category is no error, so in the row with "#" and "?" only the
  // share type can fail.
  const std::vector<Case> update = {
      {with({{"postId", "p/1"}, {"boardId", "all"}}, true), "게시글 ID 형식이 올바르지 않습니다"},
      {with({{"boardId", "all"}, {"title", " "}}, true), "지원하지 않는 게시판입니다"},
      {with({{"title", " "}, {"imageUrl", "ftp://x.example/"}}, true), "제목은 2자 이상 입력해 주세요"},
      {with({{"imageUrl", "ftp://x.example/"}, {"attachments", bad_list}}, true),
       "첨부 URL은 인증 정보가 없는 https 주소만 허용됩니다"},
      // The share type is checked last, while the body is built.
      {with({{"attachments", bad_list}, {"shareType", "x"}}, true), "첨부 항목 형식이 올바르지 않습니다"},
      {with({{"shareType", "x"}, {"tags", json::array{"#"}}, {"cadCategory", "?"}}, true),
       "지원하지 않는 공유 유형입니다"},
      // A picture reference passes the link checks; the stored post is read only once all pass.
      {with({{"imageUrl", "vqkeep:0123456789abcdef0123456789abcdef"}, {"shareType", "x"}}, true),
       "지원하지 않는 공유 유형입니다"},
  };
  // Signed out, the checks still run first; only a valid draft meets the sign-in text.
  for (bool signed_in : {false, true}) {
    // The signed-out pass must come first, because the sign-in lasts for the rest of the test.
    if (signed_in) sign_in();
    // Run in both passes with the same expected texts, which shows that the field checks do not
    // depend on being signed in.
    for (const auto& c : create) EXPECT_EQ(failure("community_post_create", c.args), c.want) << json::write(c.args);
    for (const auto& c : update) EXPECT_EQ(failure("community_post_update", c.args), c.want) << json::write(c.args);
    // Once signed in, the valid drafts succeed, and the helper reports success as an empty string.
    auto want = signed_in ? "" : "로그인이 필요합니다";
    EXPECT_EQ(failure("community_post_create", base_args()), want);
    EXPECT_EQ(failure("community_post_update", with({}, true)), want);
  }

  // Mistyped arguments are refused before the body runs.
  for (const auto& [key, bad] : std::vector<std::pair<std::string, json::value>>{
           {"attachments", json::object{}}, {"tags", json::array{1}}, {"tags", "CAD"}, {"imageUrl", 5}, {"title", nullptr}}) {
    // Only asks for some failure, since the wording for a wrong argument type is not fixed here;
    // the helper also checks that nothing was sent.
    EXPECT_NE(failure("community_post_create", with({{key, bad}})), "") << key;
    EXPECT_NE(failure("community_post_update", with({{key, bad}}, true)), "") << key;
  }
  // Tried on the create alone, as the update's request has no source fields.
  EXPECT_NE(failure("community_post_create", with({{"sourceId", 5}})), "");
}

}  // namespace
}  // namespace vq
