// Answers kept for repeated requests: the key follows the request's meaning, the store stays within
// its size, and pictures of secrets are never kept, here nor by the nginx front.
#include "Ask.hpp"
#include "chartd/request/MeaningKey.hpp"
#include "chartd/request/Query.hpp"
#include "chartd/request/Secrets.hpp"
#include "chartd/service/AnswerCache.hpp"
#include "chartd/service/AnswerHead.hpp"
#include "chartd/service/Metrics.hpp"
#include "chartd/service/Service.hpp"
#include "tests/chartd/Charts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

namespace {

using namespace tilemint::chartd;
using chartd_test::Ask;

// Reads the query into a request first, so that two spellings are compared by what they ask for
// and not by their text.
std::string KeyOf(const std::string& query) {
    return MeaningKey(chartd_test::RequestOf(query));
}

TEST(ChartdMeaningKey, EqualForTheSameMeaningHoweverSpelled) {
    const std::string sample = "chs=300x300&cht=qr&chl=Sample";
    const char* sameAsSample[] = {
        "chl=Sample&cht=qr&chs=300x300",               // order
        "chs=300x300&cht=qr&chl=%53ample",             // percent-encoded letter
        "chs=300x300&cht=qr&chld=L&chl=Sample",        // default level written out
        "chs=300x300&cht=qr&chld=L%7C4&chl=Sample",    // and the default margin
        "chs=300x300&cht=qr&choe=utf-8&chl=Sample",    // default charset, any case
        "chs=300x300&cht=qr&chl=Sample&chof=png",      // the default format written out
        "chs=300x300&cht=qr&chl=Sample&utm_source=x",  // parameters the chart ignores
    };
    for (const char* query : sameAsSample) EXPECT_EQ(KeyOf(query), KeyOf(sample)) << query;

    // Each entry departs from sample in one respect, some of them easy to lose in a key: letter
    // case, a trailing blank (+), a NUL character (%00).
    const char* different[] = {
        "chs=300x301&cht=qr&chl=Sample",
        "chs=301x300&cht=qr&chl=Sample",
        "chs=300x300&cht=qr&chld=M&chl=Sample",
        "chs=300x300&cht=qr&chld=L|3&chl=Sample",
        "chs=300x300&cht=qr&choe=ISO-8859-1&chl=Sample",
        "chs=300x300&cht=qr&chl=sample",
        "chs=300x300&cht=qr&chl=Sample+",
        "chs=300x300&cht=qr&chl=Sample%00",
        "chs=300x300&cht=qr&chl=Sample&chof=gif",
        "chs=300x300&cht=qr&chl=Sample&chco=0000FF",
    };
    // With sample there are 11 keys, compared in all 55 pairs and not just against sample. That
    // also catches a key that mixes fields up: 300x301 and 301x300 both differ from 300x300, yet
    // would collide if the key held only the product of the sides.
    std::vector<std::string> keys{KeyOf(sample)};
    for (const char* query : different) keys.push_back(KeyOf(query));
    for (std::size_t i = 0; i < keys.size(); ++i)
        for (std::size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(keys[i], keys[j]) << i << " and " << j;

    // Here the colours are set on the request itself, past the query. Dark goes back to Black
    // before Light changes, so the second difference cannot come from the blue and must come from
    // Light's alpha.
    ChartRequest coloured = chartd_test::RequestOf(sample);
    const std::string plain = MeaningKey(coloured);
    coloured.Dark = {0, 0, 255, 255};
    EXPECT_NE(MeaningKey(coloured), plain);
    coloured.Dark = Black;
    coloured.Light.A = 0;
    EXPECT_NE(MeaningKey(coloured), plain);
}

HttpAnswer Body(std::string body) {
    HttpAnswer answer;
    answer.ContentType = "image/png";
    answer.Body = std::move(body);
    return answer;
}

// Walks one small cache through replacement, an oversized answer and heavy eviction. The key "a"
// is stored at the start and read throughout, so it must outlive keys that are far newer but never
// read again.
TEST(ChartdAnswerCache, KeepsTheMostRecentlyUsedWithinItsSize) {
    // 16 shards of 4096 bytes make 65536 in all. An answer has to fit its own shard, which is why
    // the body of 5000 bytes below is refused although the whole cache could hold it.
    AnswerCache cache(16 * 4096);  // 4 KiB a shard
    cache.Store("a", Body("first"));
    cache.Store("a", Body("second"));
    ASSERT_NE(cache.Find("a"), nullptr);
    EXPECT_EQ(cache.Find("a")->Body(), "second");
    EXPECT_EQ(cache.Find("b"), nullptr);

    cache.Store("huge", Body(std::string(5000, 'x')));  // more than a shard holds
    EXPECT_EQ(cache.Find("huge"), nullptr);

    // Far more than fits: the total stays within the size, the newest and the often-used stay in.
    for (int i = 0; i < 2000; ++i) {
        // 2000 bodies of 300 bytes are 600000 bytes, about nine times the cache's size, so most of
        // them must be dropped on the way.
        cache.Store("key" + std::to_string(i), Body(std::string(300, char('a' + i % 26))));
        // This lookup is both the check and the use that keeps "a" recent; without it in each
        // round, "a" would age out like the other keys.
        EXPECT_NE(cache.Find("a"), nullptr) << "a key read all along was dropped at " << i;
    }
    const auto totals = cache.Totals();
    EXPECT_LE(totals.Bytes, 16u * 4096);
    // A lower bound, since a cache that dropped nearly everything would also pass the size check
    // above.
    EXPECT_GT(totals.Entries, 50u);
    EXPECT_NE(cache.Find("key1999"), nullptr);
    EXPECT_EQ(cache.Find("key0"), nullptr);

    // Size 0 is accepted and turns keeping off: Store does nothing that Find could see.
    AnswerCache off(0);
    off.Store("a", Body("x"));
    EXPECT_EQ(off.Find("a"), nullptr);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool OwnAllocator = true;  // a sanitizer's allocator, which mallinfo2 does not see
#else
constexpr bool OwnAllocator = false;
#endif

// What the heap holds for the cache's entries is what the cache counts: small answers cost far more
// than their bytes (nodes, the key, the shared block, each header's strings, malloc's rounding).
TEST(ChartdAnswerCache, CountsWhatTheHeapHoldsForItsEntries) {
    // A run-time skip on a constant, so that the test's body is still compiled in sanitizer
    // builds.
    if (OwnAllocator) GTEST_SKIP() << "the heap's figures are the sanitizer's own";
    HttpAnswer answer = Body({});  // with a picture's usual headers
    answer.Headers = {{"Cache-Control", "public, max-age=31536000, immutable"},
                      {"ETag", "\"e890c33bf3a44181d5debf1e25af475f\""},
                      {"Access-Control-Allow-Origin", "*"}};
    for (const std::size_t bodyBytes : {std::size_t(226), std::size_t(40000)}) {
        SCOPED_TRACE(bodyBytes);
        answer.Body.assign(bodyBytes, 'p');  // a 60x60 PNG's size, and a large SVG's
        // Read after answer has its body, so that answer's own memory is part of the baseline and
        // only what the cache takes shows in the difference. It is read afresh for each body size,
        // once the previous cache has been destroyed.
        const std::size_t before = ::mallinfo2().uordblks;
        {
            // Filled to 7 MiB of its 8: the loop ends only when the counted total gets there, and
            // entries spread unevenly over the shards could hold the total below the full size.
            AnswerCache cache(std::size_t(8) << 20);
            for (int i = 0; cache.Totals().Bytes < (std::size_t(7) << 20); ++i)
                cache.Store("chs=60x60&cht=qr&chl=small" + std::to_string(i), answer);
            // Must be read while the cache is still alive, inside this block.
            const std::size_t held = ::mallinfo2().uordblks - before, counted = cache.Totals().Bytes;
            // The heap may exceed the count by 5% and 64 KiB: at 7 MiB counted, by about 0.41 MiB.
            // This bound fails when entries are counted too low, which would let the cache outgrow
            // its limit; the next one fails when they are counted too high, which would waste the
            // size given.
            EXPECT_LE(held, counted + counted / 20 + 64 * 1024) << "counted " << counted;
            EXPECT_GE(held + 64 * 1024, counted) << "counted " << counted;
        }
    }
}

// Eight threads look up and store the same 500 keys. Each body is made from its key, so a thread
// can tell a wrong or damaged answer without knowing who stored it.
TEST(ChartdAnswerCache, ServesManyThreadsAtOnce) {
    AnswerCache cache(256 * 1024);
    std::vector<std::thread> threads;
    // One slot a thread, so the counts need no lock; they are read only after every thread has
    // been joined.
    std::vector<int> wrong(8), hits(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) {
                // 7 and 500 share no factor, so a thread meets all 500 keys in 500 steps and goes
                // round six times in 3000; t shifts its starting point.
                const std::string key = std::to_string((i * 7 + t) % 500);
                if (const auto hit = cache.Find(key)) {
                    wrong[std::size_t(t)] += hit->Body() != key + std::string(200, '.');
                    ++hits[std::size_t(t)];
                } else
                    cache.Store(key, Body(key + std::string(200, '.')));
            }
        });
    for (auto& thread : threads) thread.join();
    for (int count : wrong) EXPECT_EQ(count, 0);
    EXPECT_LE(cache.Totals().Bytes, 256u * 1024);
    // Without a single hit the check for wrong bodies would have compared nothing.
    EXPECT_GT(std::accumulate(hits.begin(), hits.end(), 0), 0);
}

// The cache and counters are the caller's, so that one call's effects show in the next. No user or
// loopback flag is set here; the test of users builds its own requests.
HttpAnswer Get(const std::string& target, AnswerCache& cache, Metrics& counters, std::string_view ifNoneMatch = {}) {
    HttpRequest request;
    request.Method = "GET";
    request.Target = target;
    request.IfNoneMatch = ifNoneMatch;
    return Ask(request, &cache, &counters);
}

// A running total: a test that shares counters between steps has to compare the values before and
// after.
std::uint64_t Hits(const Metrics& counters) {
    return chartd_test::Count(counters, "tilemint_chartd_cache_hits_total");
}
std::uint64_t Misses(const Metrics& counters) {
    return chartd_test::Count(counters, "tilemint_chartd_cache_misses_total");
}

// An answer's body, whether made or kept.
std::string BodyOf(const HttpAnswer& answer) {
    // A hit carries its body in Kept, so tests that may get either kind of answer compare through
    // this.
    return answer.Kept ? std::string(answer.Kept->Body()) : answer.Body;
}

std::string HeadOf(const HttpAnswer& answer) {
    std::string head;
    AppendHead(head, answer);
    return head;
}

// Searches Headers alone, so it is meant for an answer just made; a hit brings its finished head
// in Kept.
std::string CacheControl(const HttpAnswer& answer) {
    for (const auto& [name, value] : answer.Headers)
        if (name == "Cache-Control") return value;
    return {};
}

TEST(ChartdAnswerCache, AnswersARepeatedMeaningFromTheCache) {
    AnswerCache cache(1 << 20);
    Metrics counters;
    const HttpAnswer first = Get("/chart?chs=200x200&cht=qr&chl=Hello", cache, counters);
    ASSERT_EQ(first.Status, 200);
    ASSERT_EQ(first.Kept, nullptr);
    const HttpAnswer again = Get("/chart?chl=%48ello&chld=L|4&cht=qr&chs=200x200", cache, counters);
    ASSERT_NE(again.Kept, nullptr) << "a hit is the kept answer itself";
    EXPECT_EQ(again.Status, 200);
    EXPECT_EQ(again.Kept, Get("/chart?chs=200x200&cht=qr&chl=Hello", cache, counters).Kept) << "shared, not copied";
    EXPECT_EQ(again.Kept->Body(), first.Body);
    EXPECT_EQ(again.Kept->Head(), HeadOf(first)) << "Cache-Control, ETag and CORS come with the kept answer";
    std::string tag;
    for (const auto& [name, value] : first.Headers)
        if (name == "ETag") tag = value;
    ASSERT_FALSE(tag.empty());
    // The tag is sent back as a client would do to revalidate, with the parameters in another
    // order: the meaning has to match, not the address.
    EXPECT_EQ(Get("/chart?chl=Hello&chs=200x200&cht=qr", cache, counters, tag).Status, 304);
    EXPECT_EQ(Get("/chart?chs=200x200&cht=qr&chld=H&chl=Hello", cache, counters).Status, 200);
    EXPECT_EQ(Get("/chart?chs=20x20&cht=qr&chl=Hello", cache, counters).Status, 400);  // does not fit; not kept
    // Six requests in all. The hits are the respelled one, the repeat and the 304; the misses are
    // the first, the one at level H and the 20x20 one, which is looked up before it turns out not
    // to fit. Only the two pictures, at levels L and H, are kept.
    EXPECT_EQ(Hits(counters), 3u);
    EXPECT_EQ(Misses(counters), 3u);
    EXPECT_EQ(cache.Totals().Entries, 2u);
}

// Who asks, as the transport found it out: one user's answers are never another's hits, and a loopback
// client of unknown user, who could be anyone, is neither served from the cache nor kept there.
TEST(ChartdAnswerCache, KeepsAPartForEachUserAndNoneForAnUnknownLocalClient) {
    struct Client {
        std::optional<std::uint32_t> user;
        bool loopback;
    };
    const Client alice{1001, true}, bob{1002, true}, unknownLocal{std::nullopt, true}, remote{std::nullopt, false};
    // The steps share one cache and their order matters: each hit rests on an earlier step by the
    // same kind of client. Bob comes back last to show that the clients in between did not disturb
    // his part. The two remote clients, both without a user, share one part.
    const struct {
        const char* name;
        Client client;
        bool hit;  // for this text, after the steps before
    } steps[] = {
        {"alice's first", alice, false},
        {"alice again", alice, true},
        {"bob's first", bob, false},
        {"unknown local", unknownLocal, false},
        {"unknown local again", unknownLocal, false},
        {"a remote client", remote, false},
        {"another remote client", remote, true},
        {"bob again", bob, true},
    };
    AnswerCache cache(1 << 20);
    Metrics counters;
    // Large enough that only a kept answer is quick to answer.
    const std::string target = "/chart?chs=600x600&cht=qr&chof=gif&chl=meeting+room+code+4711";
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        HttpRequest request{.Method = "GET", .Target = target};
        request.ClientUser = step.client.user;
        request.FromLoopback = step.client.loopback;
        const std::uint64_t hits = Hits(counters);
        // Asked before the request is answered: afterwards the picture could already be kept, and
        // alice's first step would look quick as well.
        EXPECT_EQ(IsQuickToAnswer(ReadRequest(request), &cache), step.hit);
        ASSERT_EQ(Ask(request, &cache, &counters).Status, 200);
        EXPECT_EQ(Hits(counters) - hits, step.hit ? 1u : 0u);
    }
}

// Being quick here depends on the cache: each case is slow by its size or its text until its
// answer is kept, and a secret stays slow because it never is.
TEST(ChartdAnswerCache, ALargePictureIsQuickToAnswerOnceKept) {
    struct Case {
        const char* name;
        std::string target;
        bool quickOnceAnswered;
    };
    const Case cases[] = {
        {"large gif", "/chart?chs=600x600&cht=qr&chof=gif&chl=Hello", true},
        {"long text", "/chart?chs=200x200&cht=qr&chl=" + std::string(1200, 'a'), true},
        {"large secret", "/chart?chs=600x600&cht=qr&chof=gif&chl=otpauth%3A%2F%2Ftotp%2Fx%3Fsecret%3DAB", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnswerCache cache(1 << 20);
        Metrics counters;
        const RequestReading reading = ReadRequest({.Method = "GET", .Target = c.target});
        EXPECT_FALSE(IsQuickToAnswer(reading, &cache));
        ASSERT_EQ(Get(c.target, cache, counters).Status, 200);
        EXPECT_EQ(IsQuickToAnswer(reading, &cache), c.quickOnceAnswered);
        // The same reading asked without a cache is still slow, so it was the kept answer that
        // made the difference.
        EXPECT_FALSE(IsQuickToAnswer(reading));
        // The one Get is the single miss; a count of 2 would mean that IsQuickToAnswer had counted
        // its own look. A secret leaves both counts at 0.
        EXPECT_EQ(Hits(counters) + Misses(counters), c.quickOnceAnswered ? 1u : 0u)
            << "asking whether it is kept is no lookup";
    }
}

// Each case is requested twice with a fresh cache. An ordinary text gives one miss, one hit and
// one entry; a secret gives none of these and is made anew. The ordinary cases sit close to the
// rule's edges: a scheme name cut short, a Wi-Fi network without a password, and a scheme name
// that stands inside an address instead of at its start.
TEST(ChartdAnswerCache, NeverKeepsSecrets) {
    struct Case {
        const char* Chl;
        bool Secret;
    };
    const Case cases[] = {
        {"otpauth%3A%2F%2Ftotp%2FTilemint%3Fsecret%3DJBSWY3DPEHPK3PXP", true},
        {"OTPAUTH%3A%2F%2Fhotp%2Fx%3Fsecret%3DAB", true},
        {"otpauth-migration%3A%2F%2Foffline%3Fdata%3DCjEKCkhlbGxvId6tvu8SBUFsaWNl", true},
        {"Otpauth-Migration:%2F%2Foffline%3Fdata%3DCjEK", true},
        {"otpauth-mig%3A%2F%2Fx", false},  // no scheme of the list
        {"WIFI%3AT%3AWPA%3BS%3Dhome%3BP%3Ahunter2%3B%3B", true},
        {"WIFI%3AS%3Acafe%3BT%3Anopass%3B%3B", false},  // an open network has no password
        {"https%3A%2F%2Fexample.org%2Fotpauth", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Chl);
        AnswerCache cache(1 << 20);
        Metrics counters;
        const std::string target = std::string("/chart?chs=200x200&cht=qr&chl=") + c.Chl;
        const HttpAnswer first = Get(target, cache, counters);
        ASSERT_EQ(first.Status, 200);
        EXPECT_EQ(BodyOf(Get(target, cache, counters)), first.Body);
        // Compares two truths, so it also fails when an ordinary answer is marked private.
        EXPECT_EQ(CacheControl(first) == "private, no-store", c.Secret);
        EXPECT_EQ(cache.Totals().Entries, c.Secret ? 0u : 1u);
        EXPECT_EQ(Hits(counters), c.Secret ? 0u : 1u);
        EXPECT_EQ(Misses(counters), c.Secret ? 0u : 1u) << "a secret is never looked up";
    }
}

// The nginx front's second guard names the schemes of the service's table, no more and no fewer, each
// spelled so that the guard's regular expression reads it as the plain word it is.
TEST(ChartdAnswerCache, TheNginxFrontGuardsTheSameSecretSchemes) {
    std::ifstream file(TILEMINT_NGINX_CONF);
    ASSERT_TRUE(file) << TILEMINT_NGINX_CONF;
    std::stringstream text;
    text << file.rdbuf();
    const std::string conf = text.str();
    const auto map = conf.find("map $arg_chl $tilemint_secret {");
    ASSERT_NE(map, std::string::npos) << "the front no longer guards chl";
    // In an nginx map "~*" starts a regular expression that ignores case. $arg_chl is not
    // percent-decoded, so the colon after the scheme has to match both as itself and as %3a.
    const std::string open = "\"~*^(", close = ")(:|%3a)\" 1;";
    const auto start = conf.find(open, map);
    const auto end = conf.find(close, start);
    // Also covers a line that is absent: find then gives npos, which is less than nothing, so the
    // test stops before substr. A match found beyond the map's closing brace fails in the same
    // way.
    ASSERT_LT(end, conf.find('}', map)) << "no line " << open << "...|...|..." << close << " in the map";
    std::vector<std::string> guarded;
    // Cuts out what lies between the two markers: in "~*^(a|b)(:|%3a)" with its opening quote at
    // 0, open takes 5 characters and close starts at 8, which leaves the 3 characters a|b.
    std::stringstream alternatives(conf.substr(start + open.size(), end - start - open.size()));
    for (std::string scheme; std::getline(alternatives, scheme, '|');) guarded.push_back(scheme);
    std::vector<std::string> schemes;
    for (const SecretScheme& scheme : SecretSchemes) {
        // A "|" in a name would split it in two above, and a "." would match any character; the
        // hyphen is literal outside brackets. Capitals are left out too, as the guard ignores
        // case.
        EXPECT_EQ(scheme.Name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string_view::npos)
            << scheme.Name << " would not be read as a plain word in the guard";
        schemes.emplace_back(scheme.Name);
    }
    // The order of the alternatives does not matter, so both lists are sorted; duplicates stay, so
    // a name listed twice on one side only still fails.
    std::sort(guarded.begin(), guarded.end());
    std::sort(schemes.begin(), schemes.end());
    EXPECT_EQ(guarded, schemes) << "deploy/nginx/tilemint-chartd.conf and SecretSchemes differ";
}

}  // namespace
