// What the service answers, without a transport: entity tags and 304, Cache-Control for ordinary and
// secret-looking texts, POST forms and their limits, the validate report.
#include "Ask.hpp"
#include "chartd/request/Query.hpp"
#include "chartd/service/Caching.hpp"
#include "chartd/service/Service.hpp"
#include "tests/support/Sample.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace tilemint::chartd;
using chartd_test::Ask;

// Gives the value of the first header whose name matches exactly, case included. A missing header
// comes back as an empty string, the same as a header with an empty value, so a test about absence
// has to use HasHeader instead.
std::string HeaderOf(const HttpAnswer& answer, const std::string& name) {
    for (const auto& [key, value] : answer.Headers)
        if (key == name) return value;
    return {};
}

bool HasHeader(const HttpAnswer& answer, const std::string& name) {
    return std::any_of(answer.Headers.begin(), answer.Headers.end(), [&](const auto& h) { return h.first == name; });
}

// Tests below cut this target by position: substr(6) drops "/chart" and keeps the question mark,
// substr(7) drops "/chart?" and leaves the bare query for use as a form body. A sample target with
// a different path would break those cuts.
const std::string Sample(tilemint::test::SampleTarget);

TEST(ChartdCaching, EntityTagsFollowTheRequestsMeaning) {
    const std::string tag = HeaderOf(Ask({.Method = "GET", .Target = Sample}), "ETag");
    // Two quotes around 32 characters make 34. This is an ASSERT because a missing tag is read as
    // an empty string, on which front() and back() must not be called.
    ASSERT_EQ(tag.size(), 34u);
    EXPECT_EQ(tag.front(), '"');
    EXPECT_EQ(tag.back(), '"');
    // The same meaning written otherwise, or sent another way, has the same tag.
    for (const std::string& same : {std::string("/chart?chl=Sample%20Data%0d%0a&cht=qr&chs=300x300"),
                                    Sample + "&chof=png&chco=000000&chf=bg,s,FFFFFF", "/chart.png" + Sample.substr(6),
                                    Sample + "&chtt=ignored"}) {
        // The variants cover reordered parameters and other escapes for the same text, defaults
        // written out in full, the format given by the path, and a parameter the service ignores.
        // Hashing the raw target instead of the parsed request would fail here.
        EXPECT_EQ(HeaderOf(Ask({.Method = "GET", .Target = same}), "ETag"), tag) << same;
    }
    // HEAD has to announce the tag a GET would carry, so that a cache can compare the two.
    EXPECT_EQ(HeaderOf(Ask({.Method = "HEAD", .Target = Sample}), "ETag"), tag);
    // Every difference in meaning gives another tag.
    std::vector<std::string> tags{tag};
    // These can be appended because they state something other than the sample's defaults. The
    // choe case matters although the sample text is plain ASCII: the tag follows the requested
    // encoding even where the characters are the same in both.
    for (const char* other :
         {"&chof=svg", "&chof=gif", "&chof=json", "&chco=000001", "&chf=bg,s,FFFFFE", "&choe=ISO-8859-1"}) {
        tags.push_back(HeaderOf(Ask({.Method = "GET", .Target = Sample + other}), "ETag"));
    }
    // Size and text are already set in the sample, and a parameter given twice is refused, so
    // these cases spell out whole targets. The last one drops just the final line feed of the
    // text.
    for (const char* other :
         {"/chart?chs=300x301&cht=qr&chl=Sample+Data%0D%0A", "/chart?chs=300x300&cht=qr&chld=M&chl=Sample+Data%0D%0A",
          "/chart?chs=300x300&cht=qr&chld=L%7C3&chl=Sample+Data%0D%0A",
          "/chart?chs=300x300&cht=qr&chl=Sample+Data%0D"}) {
        tags.push_back(HeaderOf(Ask({.Method = "GET", .Target = other}), "ETag"));
    }
    // Sorting puts equal tags side by side, so one adjacent_find compares the 11 tags with one
    // another. Two answers without a tag would both add an empty string and be caught as well.
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(std::adjacent_find(tags.begin(), tags.end()), tags.end()) << "two meanings share a tag";
}

TEST(ChartdCaching, IfNoneMatchGivesNotModifiedWithoutABody) {
    const HttpAnswer fresh = Ask({.Method = "GET", .Target = Sample});
    const std::string tag = HeaderOf(fresh, "ETag");
    // 31536000 seconds are 365 days. The answer can be kept that long because its target fully
    // determines it.
    EXPECT_EQ(HeaderOf(fresh, "Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_FALSE(HasHeader(fresh, "Vary"));
    struct Case {
        std::string method, ifNoneMatch;
        int status;
    };
    // If-None-Match compares weakly, so the W/ form of the tag still matches. The 33-character
    // case loses just the closing quote and must not match, which rules out comparing by prefix.
    const Case cases[] = {
        {"GET", tag, 304},
        {"HEAD", tag, 304},
        {"GET", "W/" + tag, 304},
        {"GET", "\"other\", " + tag, 304},
        {"GET", "*", 304},
        {"GET", "\"other\"", 200},
        {"GET", tag.substr(0, 33), 200},
        {"POST", tag, 412},  // the precondition fails for a POST (RFC 9110 section 13.1.2)
        {"POST", "\"other\"", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " If-None-Match: " + c.ifNoneMatch);
        const HttpAnswer answer = Ask({.Method = c.method, .Target = Sample, .IfNoneMatch = c.ifNoneMatch});
        EXPECT_EQ(answer.Status, c.status);
        // A 412 is not the chart, so the tag, caching and body checks below do not apply to it.
        if (c.status == 412) continue;
        // The 304 repeats the tag and the caching rule of the full answer, so a cache can renew
        // its stored copy from the headers alone.
        EXPECT_EQ(HeaderOf(answer, "ETag"), tag);
        EXPECT_EQ(HeaderOf(answer, "Cache-Control"), "public, max-age=31536000, immutable");
        if (c.status == 304) {
            EXPECT_TRUE(answer.Body.empty());
            EXPECT_TRUE(answer.ContentType.empty());
        } else {
            // The rows that end in 200 are a GET and a POST, so this also shows that a POST with
            // its parameters in the query draws the same picture as the GET.
            EXPECT_EQ(answer.Body, fresh.Body);
        }
    }
    // A bad request is never "not modified".
    EXPECT_EQ(Ask({.Method = "GET", .Target = "/chart?cht=qr&chl=a", .IfNoneMatch = "*"}).Status, 400);
}

// If-Match (RFC 9110 section 13.1.1): 412 unless "*" or a tag of the list is the answer's, compared
// strongly; weighed before If-None-Match; on every method; a refusal stays a refusal.
TEST(ChartdCaching, IfMatchThatDoesNotHoldGetsPreconditionFailed) {
    const std::string tag = HeaderOf(Ask({.Method = "GET", .Target = Sample}), "ETag");
    const std::string validate = Sample + "&chof=validate";
    const std::string validateTag = HeaderOf(Ask({.Method = "GET", .Target = validate}), "ETag");
    const std::string secret = "/chart.svg?chs=300x300&cht=qr&chl=otpauth-migration%3A%2F%2Foffline%3Fdata%3DCjEK";
    const std::string form = "application/x-www-form-urlencoded";
    struct Case {
        // An empty ifMatch is sent as a header that is present but lists nothing, which fails with
        // 412. An empty ifNoneMatch has no effect in these rows. Leaving If-Match out altogether
        // takes std::nullopt, as in the check after the loop.
        std::string method, target, ifMatch, ifNoneMatch;
        int status;
    };
    // The rows go from plain matching through the order of the two headers to answers without a
    // chart and refusals. For the secret text "*" holds because there is an answer, while a named
    // tag cannot hold because that answer carries none.
    const Case cases[] = {
        {"GET", Sample, tag, "", 200},
        {"GET", Sample, "\"other\", " + tag, "", 200},
        {"GET", Sample, "*", "", 200},
        {"GET", Sample, "\"other\"", "", 412},
        {"GET", Sample, "W/" + tag, "", 412},  // a weak tag never matches strongly
        {"GET", Sample, tag.substr(0, 33), "", 412},
        {"GET", Sample, "", "", 412},  // an empty list names no tag
        {"HEAD", Sample, "\"other\"", "", 412},
        {"POST", "/chart", tag, "", 200},
        {"POST", "/chart", "\"other\"", "", 412},
        {"GET", Sample, "\"other\"", tag, 412},  // If-Match first
        {"GET", Sample, tag, tag, 304},
        {"GET", validate, validateTag, "", 200},
        {"GET", validate, tag, "", 412},  // the report's tag is its own
        {"GET", secret, "*", "", 200},
        {"GET", secret, tag, "", 412},  // a secret's answer has no tag to match
        {"GET", "/healthz", "*", "", 200},
        {"GET", "/metrics", "\"other\"", "", 412},
        {"OPTIONS", Sample, "\"other\"", "", 412},
        // Refusals are sent whatever the preconditions say.
        {"GET", "/chart?cht=qr&chl=a", "\"other\"", "", 400},
        {"GET", "/chart?chs=30x30&cht=qr&chl=" + std::string(200, 'a'), "\"other\"", "", 400},  // does not fit
        {"GET", "/nothing", "\"other\"", "", 404},
        {"PUT", Sample, "\"other\"", "", 405},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " If-Match: " + c.ifMatch + " If-None-Match: " + c.ifNoneMatch);
        // A POST row has a bare path as target and sends the sample's query as its form body. It
        // is expected to match the tag taken from the GET, so the tag does not depend on where the
        // parameters came from.
        const bool post = c.method == "POST";
        const HttpAnswer answer = Ask({.Method = c.method,
                                       .Target = c.target,
                                       .ContentType = post ? form : "",
                                       .IfNoneMatch = c.ifNoneMatch,
                                       .IfMatch = c.ifMatch,
                                       .Body = post ? Sample.substr(7) : ""});
        EXPECT_EQ(answer.Status, c.status) << answer.Body;
    }
    // No If-Match at all is no condition.
    EXPECT_EQ(Ask({.Method = "GET", .Target = Sample, .IfMatch = std::nullopt}).Status, 200);
}

TEST(ChartdCaching, SecretLookingTextsAreNeverStoredNorTagged) {
    // The second text is in upper case and unescaped, so detection must ignore case in the scheme
    // and work on the decoded text. The Wi-Fi text counts because it carries a password; the one
    // after the loop has none.
    for (const char* text :
         {"otpauth%3A%2F%2Ftotp%2FMe%3Fsecret%3DJBSWY3DPEHPK3PXP", "OTPAUTH://hotp/x",
          "otpauth-migration%3A%2F%2Foffline%3Fdata%3DCjEKCkhlbGxv", "WIFI%3AT%3AWPA%3BS%3Dhome%3BP%3Ahunter2%3B%3B"}) {
        for (const char* format : {"png", "svg", "json"}) {
            SCOPED_TRACE(std::string(text) + " as " + format);
            const std::string target = std::string("/chart?cht=qr&chs=200x200&chof=") + format + "&chl=" + text;
            // For an ordinary text "*" gives 304, as tested above. Expecting 200 here shows that a
            // secret-looking text skips that shortcut and is answered in full.
            const HttpAnswer answer = Ask({.Method = "GET", .Target = target, .IfNoneMatch = "*"});
            EXPECT_EQ(answer.Status, 200);
            EXPECT_EQ(HeaderOf(answer, "Cache-Control"), "private, no-store");
            // HasHeader is needed here, since HeaderOf would not tell an absent tag from an empty
            // one.
            EXPECT_FALSE(HasHeader(answer, "ETag"));
        }
    }
    // A Wi-Fi configuration without a password is an ordinary text.
    const HttpAnswer open =
        Ask({.Method = "GET", .Target = "/chart?cht=qr&chs=200x200&chl=WIFI%3AT%3Anopass%3BS%3Acafe%3B%3B"});
    EXPECT_EQ(HeaderOf(open, "Cache-Control"), "public, max-age=31536000, immutable");
}

TEST(ChartdPost, TakesParametersFromTheQueryAndTheFormBody) {
    const HttpAnswer get = Ask({.Method = "GET", .Target = Sample});
    const std::string form = "application/x-www-form-urlencoded";
    struct Case {
        std::string target, contentType, body;
    };
    // The same request is split between query and body in different ways. The media type is
    // matched without regard to case and its charset parameter is accepted. Stating chld=L changes
    // nothing, as L is the default level.
    const Case same[] = {
        {"/chart", form, "chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A"},
        {"/chart?cht=qr&chs=300x300", form, "chld=L&chl=Sample+Data%0D%0A"},
        {"/chart?chl=Sample+Data%0D%0A", "Application/X-WWW-Form-URLEncoded; charset=UTF-8", "chs=300x300&cht=qr"},
        {Sample, "", ""},  // everything in the query and no body needs no content type
        {"/chart.png?cht=qr", form, "chs=300x300&chl=Sample+Data%0D%0A"},
    };
    for (const Case& c : same) {
        SCOPED_TRACE(c.target + " + " + c.body);
        const HttpAnswer answer =
            Ask({.Method = "POST", .Target = c.target, .ContentType = c.contentType, .Body = c.body});
        EXPECT_EQ(answer.Status, 200) << answer.Body;
        EXPECT_EQ(answer.Body, get.Body);
    }
    // GET reads no body at all.
    EXPECT_EQ(Ask({.Method = "GET", .Target = Sample, .ContentType = form, .Body = "chl=other"}).Body, get.Body);
}

TEST(ChartdPost, RefusesDoubledParametersForeignBodiesAndTheLimit) {
    const std::string form = "application/x-www-form-urlencoded";
    struct Case {
        std::string target, contentType, body;
        int status;
        const char* says;
    };
    // The fixed part is 27 characters: 7 for "cht=qr&", 10 for "chs=99x99&", 6 for "chl=a&" and 4
    // for "pad=". The padding fills the body to exactly the limit, and as pad is an unknown
    // parameter it does not alter the chart. The ASSERT below catches a change to the prefix that
    // leaves the 27 behind.
    const std::string atLimit = "cht=qr&chs=99x99&chl=a&pad=" + std::string(MaxBodyBytes - 27, 'p');
    ASSERT_EQ(atLimit.size(), MaxBodyBytes);
    // A broken escape in a value is reported under its parameter, but one in a name can be placed
    // only in the body or the query. The last two rows meet at the limit: one byte over gives 413,
    // exactly the limit is accepted.
    const Case cases[] = {
        {"/chart?cht=qr&chl=a", form, "chs=99x99&chl=b", 400, "the query and the body both give chl"},
        {"/chart?cht=qr", form, "chs=99x99&chl=a&chl=b", 400, "the body gives chl more than once"},
        {"/chart?cht=qr", form, "chs=99x99&chl=%E6%9", 400, "a % in chl"},
        {"/chart?cht=qr", form, "chs=99x99&chl=a%", 400, "a % in chl"},
        {"/chart?cht=qr", form, "chs=99x99&chl=a&c%G=1", 400, "a % in the body"},
        {"/chart?cht=qr&c%G=1", form, "chs=99x99&chl=a", 400, "a % in the query"},
        {"/chart", "text/plain", "cht=qr&chs=99x99&chl=a", 415, "application/x-www-form-urlencoded"},
        {"/chart", "multipart/form-data; boundary=x", "cht=qr&chs=99x99&chl=a", 415, "form"},
        {"/chart", "", "cht=qr&chs=99x99&chl=a", 415, "form"},
        {"/chart", "application/x-www-form-urlencodedx", "cht=qr&chs=99x99&chl=a", 415, "form"},
        {"/chart", form, atLimit + "p", 413, "16 KiB"},
        {"/chart", form, atLimit, 200, ""},
    };
    for (const Case& c : cases) {
        // Cut to 40 characters because the limit rows have very long bodies.
        SCOPED_TRACE(c.target + " " + c.contentType + " " + c.body.substr(0, 40));
        const HttpAnswer answer =
            Ask({.Method = "POST", .Target = c.target, .ContentType = c.contentType, .Body = c.body});
        EXPECT_EQ(answer.Status, c.status);
        // The accepted row has an empty text to look for, which find reports at position 0, so
        // this check passes for it whatever the body holds.
        EXPECT_NE(answer.Body.find(c.says), std::string::npos) << answer.Body;
    }
    const HttpAnswer put = Ask({.Method = "PUT", .Target = Sample});
    EXPECT_EQ(put.Status, 405);
    // A 405 must tell the client which methods the resource does take.
    EXPECT_EQ(HeaderOf(put, "Allow"), "GET, HEAD, POST");
}

// Splits at line feeds without adding an empty line after a final one, though empty lines in
// between are kept. For "a\nbc" it takes "a", moves to 2, finds no further line feed, takes "bc"
// and stops at 4.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        // Without a further line feed end is npos, and the huge count that results is cut by
        // substr to the rest of the text.
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Compares a report's parameter lines one by one. An expected "NAME: refused" stands for "NAME: refused: " and a
// reason that contains `says` (NAME itself when empty); the reasons' own words are the 400 answers'.
// The warnings and read-back lines that may follow are WarningsTest's.
void ExpectReport(const std::string& report, const std::vector<std::string>& expected, const std::string& says = "") {
    std::vector<std::string> lines = Lines(report);
    // Has to run before the count below, or a report with a warning would have more lines than
    // expected.
    std::erase_if(lines, [](const std::string& line) {
        return line.starts_with("warning: ") || line.starts_with("reads back: ");
    });
    // Guards the indexing in the loop, which uses one index for both lists. A failed ASSERT leaves
    // just this helper; the calling test goes on with its next case.
    ASSERT_EQ(lines.size(), expected.size()) << report;
    EXPECT_EQ(report.back(), '\n');
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& want = expected[i];
        const auto refused = want.find(": refused");
        // Accepted and defaulted lines are fixed wording and must match in full, including the
        // default value shown.
        if (refused == std::string::npos) {
            EXPECT_EQ(lines[i], want);
            continue;
        }
        const std::string prefix = want + ": ";
        EXPECT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
        // The min keeps substr from throwing when the line is shorter than the prefix. "chs:
        // accepted" has 13 characters and "chs: refused: " has 14, so the reason becomes empty and
        // the checks fail cleanly.
        const std::string reason = lines[i].substr(std::min(prefix.size(), lines[i].size()));
        // With nothing given in says, "chs: refused" is cut at the colon and the reason must
        // mention "chs".
        EXPECT_NE(reason.find(says.empty() ? want.substr(0, refused) : says), std::string::npos) << lines[i];
    }
}

TEST(ChartdValidate, ReportsEveryParameterAndAlwaysAnswers200) {
    struct Case {
        std::string query;
        std::string body;  // sent by POST when not empty
        std::vector<std::string> report;
    };
    // The report keeps its own order, whatever the order in the query. The rows are: defaults
    // filled in, everything given, everything wrong except chof, nothing but chof, and parameters
    // split between query and body. Missing cht, chs and chl are refused because they have no
    // default; the other parameters fall back to theirs.
    const Case cases[] = {
        {"chs=300x300&cht=qr&chl=Sample+Data%0D%0A&chof=validate",
         "",
         {"cht: accepted", "chs: accepted", "chl: accepted", "chld: defaulted to L|4", "choe: defaulted to UTF-8",
          "eci: defaulted to auto", "chco: defaulted to 000000", "chf: defaulted to bg,s,FFFFFF", "chof: accepted"}},
        {"chof=validate&chld=H%7C0&choe=shift_jis&eci=always&chco=102030&chf=bg,s,FFFFFF00&chs=99x99&cht=qr&chl=a",
         "",
         {"cht: accepted", "chs: accepted", "chl: accepted", "chld: accepted", "choe: accepted", "eci: accepted",
          "chco: accepted", "chf: accepted", "chof: accepted"}},
        {"chof=validate&cht=bar&chs=300&chld=Z&choe=EBCDIC&eci=yes&chco=red&chf=bg,s,&chl=a&chl=b",
         "",
         {"cht: refused", "chs: refused", "chl: refused", "chld: refused", "choe: refused", "eci: refused",
          "chco: refused", "chf: refused", "chof: accepted"}},
        {"chof=validate",
         "",
         {"cht: refused", "chs: refused", "chl: refused", "chld: defaulted to L|4", "choe: defaulted to UTF-8",
          "eci: defaulted to auto", "chco: defaulted to 000000", "chf: defaulted to bg,s,FFFFFF", "chof: accepted"}},
        {"chof=validate&cht=qr",
         "chs=99x99&chl=a",
         {"cht: accepted", "chs: accepted", "chl: accepted", "chld: defaulted to L|4", "choe: defaulted to UTF-8",
          "eci: defaulted to auto", "chco: defaulted to 000000", "chf: defaulted to bg,s,FFFFFF", "chof: accepted"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // The GET rows send the form content type too, which has no effect as a GET's body is not
        // read.
        const HttpAnswer answer = Ask({.Method = c.body.empty() ? "GET" : "POST",
                                       .Target = "/chart?" + c.query,
                                       .ContentType = "application/x-www-form-urlencoded",
                                       .Body = c.body});
        // The status describes the report and not the chart, so it stays 200 even where a plain
        // request would get 400.
        EXPECT_EQ(answer.Status, 200);
        EXPECT_EQ(answer.ContentType, "text/plain; charset=utf-8");
        ExpectReport(answer.Body, c.report);
    }
}

TEST(ChartdValidate, RefusesTextsAndPicturesTheCodeDoesNotFit) {
    struct Case {
        std::string query;
        const char* refused;  // the one parameter refused
        const char* says;
    };
    // These parameters are well formed and fail only in combination. 1274 bytes are one more than
    // the largest QR code holds at level H. The character in the second row does not exist in
    // ISO-8859-1. The smallest code is 21 modules wide, so 20 pixels are one too few even with a
    // margin of 0.
    const Case cases[] = {
        {"cht=qr&chs=1000x1000&chld=H&chl=" + std::string(1274, 'a'), "chl", "does not fit"},
        {"cht=qr&chs=99x99&choe=ISO-8859-1&chl=%E6%97%A5", "chl", "ISO-8859-1"},
        {"cht=qr&chs=20x20&chld=L%7C0&chl=a", "chs", "does not fit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.substr(0, 60));
        const HttpAnswer answer = Ask({.Method = "GET", .Target = "/chart?chof=validate&" + c.query});
        EXPECT_EQ(answer.Status, 200);
        int refusals = 0;
        for (const std::string& line : Lines(answer.Body)) {
            // Other lines are passed over, so accepted, defaulted and warning lines do not matter
            // to this test.
            if (line.find("refused") == std::string::npos) continue;
            ++refusals;
            EXPECT_EQ(line.rfind(std::string(c.refused) + ": refused: ", 0), 0u) << line;
            EXPECT_NE(line.find(c.says), std::string::npos) << line;
        }
        // The count is needed besides the checks in the loop, which would pass unnoticed if no
        // line were refused. It also shows that one cause is not blamed on two parameters, such as
        // a text that is too long on the picture size.
        EXPECT_EQ(refusals, 1) << answer.Body;
    }
    // With chof itself refused there is no report to give.
    EXPECT_EQ(Ask({.Method = "GET", .Target = "/chart?cht=qr&chs=99x99&chl=a&chof=validate&chof=validate"}).Status,
              400);
}

}  // namespace
