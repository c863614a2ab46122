#pragma once

#include "db/pool.hpp"
#include "errors/error.hpp"

// Repairs made at start, before serving, of what earlier runs and builds left behind.
namespace qv::kb::knowledge {

// The reason kept for an article whose import the end of the service cut off.
extern const char* const kInterruptedImport;

// No import runs yet, so an article still "processing" was cut off by the end of the last run. It
// becomes "failed" (a re-import then replaces it). Returns how many.
Result<int> fail_interrupted_imports(db::Pool& pool);

// Keys of feed items stored by builds that kept them with credentials lose them, by the rule new
// items are keyed with, so a known item is still recognised. Runs once per database, in the
// transaction that records it ran: later starts read no article. Returns how many articles changed.
Result<int> strip_stored_credentials(db::Pool& pool);

}  // namespace qv::kb::knowledge
