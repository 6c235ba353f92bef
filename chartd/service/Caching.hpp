// How chart answers may be kept by browsers, proxies and CDNs: the entity tag, the If-None-Match and
// If-Match tests and the Cache-Control value.
#pragma once

#include "chartd/request/ChartRequest.hpp"

#include <string>
#include <string_view>

namespace tilemint::chartd {

// The service version that entity tags depend on; it changes whenever an answer's bytes may.
std::string_view ServiceVersion() noexcept;

// A strong entity tag, quoted: a 128-bit hash of a request's MeaningKey and ServiceVersion(), so equal
// requests to the same version get the same tag and different ones, for all practical purposes,
// different tags. Not for secret-looking data: the hash is fast, so a guessable text could be found
// from its tag.
std::string EntityTagOfKey(std::string_view meaningKey);
// The same kind of tag for an answer known only by its bytes (the validate report, which also says
// what was wrong with parameters the request does not keep): a hash of body and ServiceVersion().
std::string EntityTagOfBody(std::string_view body);

// True when an If-None-Match header value (empty when absent) names etag: "*", or one of a
// comma-separated list of tags, compared weakly (a W/ prefix is ignored) as If-None-Match does.
bool IfNoneMatchNames(std::string_view header, std::string_view etag) noexcept;

// True when an If-Match header value holds for a current answer whose entity tag is etag (empty for an
// answer that has none), as RFC 9110 section 13.1.1 says: "*" (the whole value) holds for any answer;
// otherwise one of the comma-separated list of tags must be etag by strong comparison (a weak tag,
// W/"...", never matches). An empty list holds for none.
bool IfMatchHolds(std::string_view header, std::string_view etag) noexcept;

// The Cache-Control value of a chart answer: a year and immutable for ordinary texts, none at all
// (private, no-store) for texts that LooksLikeSecret.
std::string_view CacheControlFor(const ChartRequest& request) noexcept;

}  // namespace tilemint::chartd
