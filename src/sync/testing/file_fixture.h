// The fixture of the sync store's tests on real files: a fresh data folder
// and a captured log for each test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "sync/sync_storage.h"
#include "util/log.h"
#include "util/testing/result_matchers.h"

namespace sync_storage {

// Gives each test a new temporary folder and a logger that writes into a string, so tests can work
// on real store files and then inspect both. SetUp() installs the logger for the whole process and
// TearDown() uninstalls it, so a store opened in between logs here. warnings() reads that captured
// text, and records() loads lane "notes" for a scope.
class SyncStorageFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X's in place, so it needs this writable string.
        std::string pattern = (std::filesystem::path(::testing::TempDir()) / "sync_storage_file_test_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        m_data = m_root / "data" / "app.halvets.desktop";
        m_db_path = m_data / "sync-cache.sqlite3";

        util::log::LoggerOptions options;
        options.folder = m_root / "logs";
        options.out = &m_log;
        util::log::install(std::make_shared<util::log::Logger>(std::move(options)));
    }

    void TearDown() override
    {
        // The logger holds a pointer to m_log, so it is uninstalled before the fixture's members
        // go.
        util::log::install(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
    }

    std::size_t warnings() const
    {
        const std::string text = m_log.str();
        std::size_t count = 0;
        for (auto at = text.find(k_unavailable_warning); at != std::string::npos;
             at = text.find(k_unavailable_warning, at + 1))
            ++count;
        return count;
    }

    std::vector<records::SyncRecord> records(SyncStorage& store, std::string_view scope = "ws-1")
    {
        auto snapshot = store.load("notes", scope);
        EXPECT_THAT(snapshot, util::testing::IsOk());
        // A failed load has already failed the test above; the empty list lets it run on.
        return snapshot ? snapshot->records : std::vector<records::SyncRecord>{};
    }

    std::filesystem::path m_root;
    std::filesystem::path m_data;
    std::filesystem::path m_db_path;
    std::ostringstream m_log;
};

} // namespace sync_storage
