/*
 * Sends texts to an OpenAI-compatible embeddings endpoint. A batch is split into consecutive
 * requests that stay within the input-count and code-point limits. Each reply is checked, its
 * items are placed by their own index, and the parts are joined in order. Provider and parse
 * failures go through provider_failure, which classifies them and masks the key; count and index
 * faults come back as plain errors.
 */
#include "embedding/openai_client.hpp"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <utility>

namespace qv::kb::embedding {

namespace {

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" is two bytes but one
// code point.
std::size_t code_points(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

}  // namespace

std::string OpenAiClient::redact(std::string text) const {
    const std::string& key = settings_.api_key;
    // An empty key would match at every position and never let the loop end.
    if (key.empty()) return text;
    // The search resumes just past the three-character mask that was written.
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3)) {
        text.replace(at, key.size(), "***");
    }
    return text;
}

Error OpenAiClient::provider_failure(llm::ApiError error) const {
    error = llm::wrap_provider_error(std::move(error), settings_.provider);
    // A provider may quote the key it refused; it must not travel on in an error.
    error.message = redact(std::move(error.message));
    // The text is built after redaction, so neither the text nor the kept detail carries the key.
    std::string text = error.text();
    return Error{.text = std::move(text), .provider = std::move(error)};
}

Result<Vector> OpenAiClient::embed(const std::string& text) {
    auto vectors = embed_batch({text});
    if (!vectors) return std::unexpected(std::move(vectors.error()));
    return std::move(vectors->front());
}

Result<std::vector<Vector>> OpenAiClient::embed_batch(const std::vector<std::string>& texts) {
    std::vector<Vector> out;
    out.reserve(texts.size());
    // Each request takes at least one input; otherwise the loop could never advance.
    const std::size_t max_inputs = std::max<std::size_t>(settings_.max_inputs, 1);
    std::size_t begin = 0;
    while (begin < texts.size()) {
        std::size_t end = begin;
        std::size_t size = 0;
        while (end < texts.size() && end - begin < max_inputs) {
            const std::size_t next = code_points(texts[end]);
            // The first text of a request is always taken, so an oversized text goes alone. With
            // the default limits, texts of 150000, 80000 and 10000 code points go out as [150000]
            // and then [80000, 10000].
            if (end > begin && size + next > settings_.max_code_points) break;
            size += next;
            ++end;
        }
        auto part = request(texts, begin, end);
        // When any part fails, the vectors of the earlier parts are discarded.
        if (!part) return std::unexpected(std::move(part.error()));
        for (Vector& v : *part) out.push_back(std::move(v));
        begin = end;
    }
    return out;
}

Result<std::vector<Vector>> OpenAiClient::request(const std::vector<std::string>& texts, std::size_t begin,
                                                  std::size_t end) const {
    const std::size_t want = end - begin;
    nlohmann::json body = nlohmann::json::object();
    body["input"] = nlohmann::json::array();
    for (std::size_t i = begin; i < end; ++i) body["input"].push_back(texts[i]);
    body["model"] = settings_.model;

    http::Request req{.method = "POST", .url = settings_.base_url + "/embeddings"};
    req.add_header("Accept", "application/json");
    // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing.
    req.set_json(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    const llm::ProviderEndpoint endpoint{.provider = settings_.provider,
                                         .api_key = settings_.api_key,
                                         .limits = settings_.limits,
                                         .proxy = settings_.proxy};

    auto reply = llm::exchange(settings_.context, endpoint, std::move(req));
    // Transport failures and non-success replies are both reported as classified provider
    // failures.
    if (!reply) return std::unexpected(provider_failure(llm::as_api_error(reply.error())));
    if (!reply->success()) {
        return std::unexpected(provider_failure(llm::as_api_error(llm::reply_failure(endpoint, *reply))));
    }

    // Parsed without exceptions; malformed JSON shows up as a discarded value.
    nlohmann::json doc = nlohmann::json::parse(reply->body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("data") || !doc["data"].is_array()) {
        return std::unexpected(provider_failure(
            llm::classify_text("parse embeddings response: not an embeddings reply", settings_.provider)));
    }
    const nlohmann::json& data = doc["data"];
    // When the count equals want and every index is distinct and in range, every slot ends up
    // filled.
    if (data.size() != want) {
        return std::unexpected(Error{"embedding count mismatch: got " + std::to_string(data.size()) +
                                     " want " + std::to_string(want)});
    }
    std::vector<Vector> slots(want);
    std::vector<bool> filled(want, false);
    // Items may arrive in any order; each one is placed by its own index.
    for (const nlohmann::json& item : data) {
        const nlohmann::json* index = item.is_object() && item.contains("index") ? &item["index"] : nullptr;
        const nlohmann::json* values =
            item.is_object() && item.contains("embedding") ? &item["embedding"] : nullptr;
        if (index == nullptr || !index->is_number_integer() || values == nullptr || !values->is_array() ||
            values->empty()) {
            return std::unexpected(provider_failure(
                llm::classify_text("parse embeddings response: malformed item", settings_.provider)));
        }
        const auto at = index->get<std::int64_t>();
        if (at < 0 || static_cast<std::size_t>(at) >= want) {
            return std::unexpected(Error{"embedding index out of range: " + std::to_string(at)});
        }
        // A repeated index would leave another slot empty, which the caller would store as a vector.
        if (filled[at]) {
            return std::unexpected(Error{"embedding index repeated: " + std::to_string(at)});
        }
        Vector v;
        v.reserve(values->size());
        for (const nlohmann::json& x : *values) {
            if (!x.is_number()) {
                return std::unexpected(provider_failure(llm::classify_text(
                    "parse embeddings response: a value is not a number", settings_.provider)));
            }
            // Values are read as double and then narrowed to float.
            v.push_back(static_cast<float>(x.get<double>()));
        }
        slots[at] = std::move(v);
        filled[at] = true;
    }
    return slots;
}

}  // namespace qv::kb::embedding
