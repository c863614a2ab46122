#pragma once

#include <memory>

#include "api/router.hpp"
#include "knowledge/feed.hpp"
#include "knowledge/http_import.hpp"
#include "knowledge/llm_config.hpp"

// What the service takes from outside: feed subscriptions, pages imported by address, and the
// checks of a provider configuration (its model list, an end-to-end test).
namespace qv::kb::api {

// Under "/knowledge-bases/:id/feeds".
void register_feeds(Router::Group g, std::shared_ptr<knowledge::FeedRepo> feeds);
// POST "/import-url" under "/knowledge-bases/:id/articles".
void register_url_import(Router::Group g, std::shared_ptr<knowledge::HttpImportRepo> importer);
// POST "/models" and "/test" under "/config/llm".
void register_provider_checks(Router::Group g, std::shared_ptr<knowledge::LlmConfigRepo> configs);

}  // namespace qv::kb::api
