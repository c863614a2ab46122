#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace qv::standin {

using ojson = nlohmann::ordered_json;

// A request the stand-in refuses the way the daemon does: an envelope with this code and text.
struct Refusal {
    int code;
    std::string msg;
};

// Current time as the record texts carry it (UTC, ISO 8601).
std::string now_text();
std::string time_text(std::int64_t unix_seconds);

// Every record the stand-in keeps, in one JSON document saved to `standin.json` in its home folder.
// One mutex guards the document; every change is written to disk before the lock is released, by
// writing a temporary file and renaming it over the old one.
class Store {
public:
    explicit Store(std::filesystem::path home);

    const std::filesystem::path& home() const { return home_; }

    template <class F>
    auto read(F&& f) const {
        std::lock_guard lock(mutex_);
        return f(std::as_const(doc_));
    }

    // Handlers check their input before they change anything, so a Refusal thrown from `f`
    // leaves nothing half written on disk.
    template <class F>
    auto write(F&& f) {
        std::lock_guard lock(mutex_);
        if constexpr (std::is_void_v<std::invoke_result_t<F, ojson&>>) {
            f(doc_);
            save_locked();
        } else {
            auto result = f(doc_);
            save_locked();
            return result;
        }
    }

    // Replaces whole families of records (import), keeping the id counters ahead of every id.
    void replace(const ojson& families);

    static std::int64_t next_id(ojson& doc, const std::string& family);
    static ojson demo_data();

private:
    void save_locked();

    std::filesystem::path home_;
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    ojson doc_;
};

// Finds the record with this id in a family array; nullptr when there is none.
ojson* find_by_id(ojson& list, std::int64_t id);
const ojson* find_by_id(const ojson& list, std::int64_t id);

// Writes `bytes` to `path` through a temporary file in the same folder and a rename.
void write_file_atomically(const std::filesystem::path& path, const std::string& bytes, unsigned mode);

}  // namespace qv::standin
