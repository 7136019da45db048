// Both engines through the interface functions alone, with the same expectations: this
// source is built once per engine (see engine_environment.hpp for what differs). Every
// hit is checked against the reference BLAKE3.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../common/glog_capture.hpp"
#include "blake3/blake3.h"
#include "engine_environment.hpp"
#include "support/blake3_oracle.hpp"

namespace tazmer::engine_suite {
namespace {

using tazmer::testing::GlogCapture;
using tazmer::testing::oracle_hits;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using Target = std::array<std::uint8_t, 32>;

// Used as an exclusive end, so a range ending here covers every nonce below 2^64 - 1 but never
// this one; with a sparse or full target such a range only ends when it is stopped or replaced.
constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
const std::uint64_t kLaunch = engine_traits().first_launch_nonces;

// The tests rely on an all-0xFF target accepting every nonce and an all-zero target accepting
// none.
Target filled(std::uint8_t value) {
    Target target;
    target.fill(value);
    return target;
}
const Target kEveryNonce = filled(0xFF);
const Target kNoNonce = filled(0x00);
// About one nonce in sixteen is a hit.
const Target kSparse = [] {
    Target target = filled(0xFF);
    target[0] = 0x0F;
    return target;
}();

// A 180-byte header without its nonce field; the salt makes jobs differ.
std::vector<std::uint8_t> header_tail(std::uint8_t salt = 0, std::size_t length = 172) {
    // Byte i is (i + 8 + salt) % 251: with salt 0 the tail starts 8, 9, 10 and wraps to 0 at i =
    // 243; salt 3 starts it at 11, so each salt gives a different job of the same length.
    std::vector<std::uint8_t> tail(length);
    for (std::size_t i = 0; i < tail.size(); ++i) {
        tail[i] = static_cast<std::uint8_t>((i + 8 + salt) % 251);
    }
    return tail;
}

// Owns one engine handle; when creation fails handle_ stays null and the destructor does nothing.
class Handle {
  public:
    explicit Handle(std::int32_t index = 0) { created_ = create_handler(&handle_, &index); }
    // Stops any running search before finalizing, so finalize never meets an active search from
    // this wrapper.
    ~Handle() {
        if (handle_ == nullptr) return;
        stop(handle_);
        finalize_handler(handle_);
    }
    // Not copyable, so each handle is finalized once.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    bool created() const { return created_; }
    void* get() const { return handle_; }

  private:
    void* handle_ = nullptr;
    bool created_ = false;
};

// One fetch_valid_nonce result: batch is false for the end-of-search marker, and nonces then stays
// empty.
struct Record {
    bool batch = false;
    SearchRecord record{};
    std::vector<std::uint64_t> nonces;
};

Record fetch_record(void* handle) {
    Record out;
    out.nonces.assign(1u << 20, 0);
    // A value the engine never reports, so a marker or batch that leaves nonce_count unwritten
    // shows up in the checks on it.
    out.record.nonce_count = 0xDEAD;
    out.batch = fetch_valid_nonce(handle, out.nonces.data(),
                                  static_cast<std::uint32_t>(out.nonces.size()), &out.record);
    // Only a batch keeps its reported count of nonces; a marker's vector is emptied whatever the
    // buffer holds.
    out.nonces.resize(out.batch ? out.record.nonce_count : 0);
    return out;
}

// Every record up to and including the first end marker.
std::vector<Record> drain(void* handle) {
    std::vector<Record> records;
    for (;;) {
        records.push_back(fetch_record(handle));
        if (!records.back().batch) return records;
    }
}

struct SearchTotal {
    std::uint64_t hashes = 0;
    std::uint64_t lost = 0;
    std::uint32_t launches = 0;
    std::vector<std::uint64_t> nonces;  // ascending
};

// What the batches of one search reported; a nonce reported twice fails the test.
SearchTotal total_of(const std::vector<Record>& records, std::uint64_t search) {
    SearchTotal total;
    // A multiset keeps duplicates: batches reporting {5, 6} and {6} give three entries but a set
    // of two, which fails the check below.
    std::multiset<std::uint64_t> nonces;
    for (const Record& r : records) {
        if (!r.batch || r.record.search != search) continue;
        total.hashes += r.record.hash_count;
        total.lost += r.record.lost_hits;
        total.launches += r.record.launches;
        nonces.insert(r.nonces.begin(), r.nonces.end());
    }
    EXPECT_EQ(std::set<std::uint64_t>(nonces.begin(), nonces.end()).size(), nonces.size())
        << "a nonce was reported twice";
    // The multiset is ordered, so the returned nonces are ascending and can be compared directly
    // with every_nonce_of or oracle_hits.
    total.nonces.assign(nonces.begin(), nonces.end());
    return total;
}

// Half-open range: every_nonce_of(3, 6) gives 3, 4, 5.
std::vector<std::uint64_t> every_nonce_of(std::uint64_t start, std::uint64_t end) {
    std::vector<std::uint64_t> nonces;
    for (std::uint64_t n = start; n != end; ++n) nonces.push_back(n);
    return nonces;
}

struct End {
    std::int32_t reason;
    std::string message;
};

End end_of(void* handle) {
    // Prefilled with 'x' so that an empty message proves the engine wrote a terminator at its
    // start.
    std::array<char, 256> message;
    message.fill('x');
    const std::int32_t reason = search_end_reason(handle, message.data(), message.size());
    return {reason, message.data()};
}

// Devices and faults are reset around each test.
class EngineDevices : public ::testing::Test {
  protected:
    // Resetting after each test too keeps hidden devices and injected launch failures from
    // reaching the next test.
    void SetUp() override { reset_devices(); }
    void TearDown() override { reset_devices(); }
};

// One handle on device 0.
class EngineSearch : public EngineDevices {
  protected:
    // A failed ASSERT here ends the test before its body runs.
    void SetUp() override {
        EngineDevices::SetUp();
        engine = std::make_unique<Handle>();
        ASSERT_TRUE(engine->created());
    }
    // The handle is released before the base TearDown because reset_devices must be called with no
    // handle alive.
    void TearDown() override {
        engine.reset();
        EngineDevices::TearDown();
    }

    void* handle() const { return engine->get(); }
    void prepare(const std::vector<std::uint8_t>& tail, const Target& target) const {
        prepare_data(handle(), tail.data(), static_cast<std::uint32_t>(tail.size()), target.data());
    }

    std::unique_ptr<Handle> engine;
};

TEST_F(EngineDevices, QueryCountsEveryDeviceAndWritesAtMostMaxCountIndexes) {
    std::array<std::int32_t, kDevices> indexes;
    indexes.fill(-1);
    std::int32_t count = -1;
    // max_count is kDevices - 1 = 1: the count still reports both devices, but only indexes[0] may
    // be written.
    ASSERT_TRUE(query_available_gpu(indexes.data(), &count, kDevices - 1));
    EXPECT_EQ(count, kDevices);
    EXPECT_EQ(indexes[kDevices - 2], kDevices - 2);
    EXPECT_EQ(indexes[kDevices - 1], -1) << "an index past max_count was written";
}

// Each index the query counts is described; one it does not count is neither described
// nor given an address, and nothing is written for it.
TEST_F(EngineDevices, DescribesExactlyTheDevicesTheQueryCounts) {
    for (std::int32_t index = 0; index < kDevices; ++index) {
        SCOPED_TRACE(index);
        // sizeof name (64) is passed as the size of all three text buffers, so each must be at
        // least that large.
        char name[64] = {}, architecture[64] = {}, code_path[64] = {};
        std::uint64_t memory = 0;
        ASSERT_TRUE(describe_gpu(index, name, architecture, code_path, sizeof name, &memory));
        EXPECT_STRNE(name, "");
        EXPECT_STRNE(architecture, "");
        EXPECT_STREQ(code_path, engine_traits().code_path);
        EXPECT_GT(memory, 0u);
    }
    // kDevices is one past the last device and -1 is negative; both must be refused before
    // anything is written, which is why the other outputs may be null.
    for (const std::int32_t index : {kDevices, -1}) {
        SCOPED_TRACE(index);
        char name[8] = "x";
        std::array<char, 32> address;
        address.fill('x');
        EXPECT_FALSE(describe_gpu(index, name, nullptr, nullptr, sizeof name, nullptr));
        EXPECT_FALSE(gpu_pci_address(index, address.data(), address.size()));
        EXPECT_EQ(address.front(), 'x');
    }
}

// Both standard error and the log are captured, since an engine may print or log its explanation.
TEST_F(EngineDevices, WithoutDevicesTheQuerySucceedsWithCountZeroAndSaysWhy) {
    hide_devices();
    GlogCapture log;
    ::testing::internal::CaptureStderr();
    std::array<std::int32_t, 2> indexes{-1, -1};
    std::int32_t count = -1;
    const bool queried = query_available_gpu(indexes.data(), &count, 2);
    std::string said = ::testing::internal::GetCapturedStderr();
    for (const std::string& line : log.lines()) said += line + "\n";
    EXPECT_TRUE(queried);
    EXPECT_EQ(count, 0);
    EXPECT_THAT(indexes, ElementsAre(-1, -1));
    EXPECT_THAT(said, HasSubstr(engine_traits().no_device_explanation));
}

TEST_F(EngineDevices, HandlerForAMissingDeviceIsRefusedAndTheHandleLeftAlone) {
    GlogCapture log;
    // The out handle points at a local sentinel, so any write by a refused create_handler shows as
    // a changed pointer.
    int sentinel = 0;
    void* handle = &sentinel;
    const std::int32_t index = kDevices;
    EXPECT_FALSE(create_handler(&handle, &index));
    EXPECT_EQ(handle, &sentinel);
    EXPECT_THAT(log.lines(), ElementsAre(std::string("E Failed to create handler. Error:") +
                                         engine_traits().missing_device_error));
}

// Every interface function must accept a null handle: prepare and fetch log an error,
// search_end_reason returns -1 and finalize_handler simply returns.
TEST_F(EngineDevices, CallsWithANullHandleAreLoggedAndReturn) {
    GlogCapture log;
    const auto tail = header_tail();
    prepare_data(nullptr, tail.data(), static_cast<std::uint32_t>(tail.size()), kNoNonce.data());
    std::uint64_t nonce = 0;
    SearchRecord record{};
    EXPECT_FALSE(fetch_valid_nonce(nullptr, &nonce, 1, &record));
    EXPECT_THAT(log.lines(),
                ElementsAre("E Failed to prepare data. Error:null engine handle",
                            "E Failed to fetch valid nonce. Error:null engine handle"));
    EXPECT_EQ(search_end_reason(nullptr, nullptr, 0), -1);
    finalize_handler(nullptr);
}

// Every nonce a hit: the store holds a whole launch, and only the range's nonces are
// counted and reported although the launch hashes past its end.
TEST_F(EngineSearch, ShortRangeCountsOnlyItsNoncesAndReportsEachOfThem) {
    ::testing::internal::CaptureStderr();
    prepare(header_tail(), kEveryNonce);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), engine_traits().prepare_output);

    // Starts at 2^40 + 3, so the range does not begin on a launch boundary and nonces above 32
    // bits are exercised.
    const std::uint64_t start = (std::uint64_t{1} << 40) + 3;
    EXPECT_EQ(find_nonce_async(handle(), start, start + 100), 1u);
    const std::vector<Record> records = drain(handle());
    ASSERT_EQ(records.size(), 2u);
    const SearchRecord& batch = records[0].record;
    EXPECT_EQ(batch.search, 1u);
    // Only the 100 nonces of the range count, although the single launch covers kLaunch nonces.
    EXPECT_EQ(batch.hash_count, 100u);
    EXPECT_EQ(batch.lost_hits, 0u);
    EXPECT_EQ(batch.store_capacity, 4 * kLaunch + 1024);
    EXPECT_EQ(batch.launches, 1u);
    EXPECT_GT(batch.launch_time_us, 0u);
    EXPECT_EQ(total_of(records, 1).nonces, every_nonce_of(start, start + 100));

    // The second record is the marker: it carries the same search number and no nonces.
    EXPECT_FALSE(records[1].batch);
    EXPECT_EQ(records[1].record.search, 1u);
    EXPECT_EQ(records[1].record.nonce_count, 0u);
    const End end = end_of(handle());
    EXPECT_EQ(end.reason, TAZMER_SEARCH_RANGE_END);
    EXPECT_EQ(end.message, "");
}

TEST_F(EngineSearch, FoundNoncesAreExactlyTheReferenceHits) {
    struct Case {
        const char* what;
        Target target;
        std::uint64_t start, count;
    };
    // The second case covers 2 * kLaunch + 5 nonces, so its third launch counts only 5 of the
    // nonces it hashes; the start sets high bits of the nonce.
    const Case cases[] = {
        {"every nonce of a whole launch, none lost", kEveryNonce, 0, kLaunch},
        {"one in sixteen over several launches", kSparse, 0x0123'4567'89AB'0000, 2 * kLaunch + 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto tail = header_tail(3);
        prepare(tail, c.target);
        const std::uint64_t search = find_nonce_async(handle(), c.start, c.start + c.count);
        ASSERT_NE(search, 0u);
        const std::vector<Record> records = drain(handle());
        const SearchTotal total = total_of(records, search);
        EXPECT_EQ(total.hashes, c.count);
        EXPECT_EQ(total.lost, 0u);
        // The reference hits are computed over the same start, count, tail and target, so any
        // missing, extra or shifted nonce fails.
        EXPECT_EQ(total.nonces, oracle_hits(c.start, c.count, tail, c.target));
        EXPECT_EQ(records.back().record.search, search);
    }
}

// The last launch of a range hashes past its end, into the next GPU's range or past 2^64,
// where the kernel's nonces wrap to 0: none of those is counted or reported.
TEST_F(EngineSearch, RangesEndAtTheirBoundAtAGpuBoundaryAndAtTheTop) {
    struct Case {
        const char* what;
        std::uint64_t start, end;
    };
    // Worked with kLaunch = 65536: the first case covers 32768 nonces, the second 32767 ending at
    // 2^64 - 1, whose launch would wrap to 0, and the third 65546 nonces over two launches.
    const Case cases[] = {
        {"boundary between two GPUs", 1'000'000, 1'000'000 + kLaunch / 2},
        {"top of the nonce space in one launch", kTop - kLaunch / 2 + 1, kTop},
        {"top of the nonce space in two launches", kTop - kLaunch - 10, kTop},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prepare(header_tail(), kEveryNonce);
        const std::uint64_t search = find_nonce_async(handle(), c.start, c.end);
        const std::vector<Record> records = drain(handle());
        const SearchTotal total = total_of(records, search);
        EXPECT_EQ(total.hashes, c.end - c.start);
        EXPECT_EQ(total.nonces, every_nonce_of(c.start, c.end));
        EXPECT_EQ(records.back().record.search, search);
        EXPECT_EQ(end_of(handle()).reason, TAZMER_SEARCH_RANGE_END);
    }
}

TEST_F(EngineSearch, EmptyRangeGivesOnlyTheMarker) {
    prepare(header_tail(), kEveryNonce);
    // {10, 10} is empty and {11, 10} has its end below its start; both still get a search number
    // and only a marker.
    for (const auto& [start, end] : {std::pair<std::uint64_t, std::uint64_t>{10, 10}, {11, 10}}) {
        SCOPED_TRACE(std::to_string(start) + ".." + std::to_string(end));
        const std::uint64_t search = find_nonce_async(handle(), start, end);
        const std::vector<Record> records = drain(handle());
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].record.search, search);
        EXPECT_EQ(records[0].record.hash_count, 0u);
        EXPECT_EQ(end_of(handle()).reason, TAZMER_SEARCH_RANGE_END);
    }
}

// Two launches are queued before the first is reported, so when the caller sees the first
// record the second is already on the device: new work lets it finish under the old
// search's number with the old job's hits, then the new search's follow, and only the new
// search gets a marker.
TEST_F(EngineSearch, NewWorkKeepsTheOldLaunchesAndQueuesBehindThem) {
    const auto old_tail = header_tail(11);
    const auto new_tail = header_tail(12);
    prepare(old_tail, kSparse);
    const std::uint64_t old_start = 1'000'000'000;
    EXPECT_EQ(find_nonce_async(handle(), old_start, kTop), 1u);
    std::vector<Record> records{fetch_record(handle())};
    ASSERT_TRUE(records[0].batch);
    EXPECT_EQ(records[0].record.search, 1u);

    prepare(new_tail, kSparse);
    const std::uint64_t new_start = 5;
    EXPECT_EQ(find_nonce_async(handle(), new_start, new_start + 2 * kLaunch), 2u);
    for (Record& r : drain(handle())) records.push_back(std::move(r));

    bool new_seen = false;
    // Once a record of search 2 appears, every later record must also be search 2, so old batches
    // cannot follow new ones.
    for (const Record& r : records) {
        new_seen = new_seen || r.record.search == 2;
        if (new_seen) {
            EXPECT_EQ(r.record.search, 2u) << "an old record came late";
        }
    }
    const SearchTotal old_total = total_of(records, 1);
    // At least the batch fetched before the new work plus the launch already queued behind it.
    EXPECT_GE(old_total.hashes, 2 * kLaunch) << "the launch queued for the old job was dropped";
    // The old range starts at old_start and runs without gaps, so its hits are the reference hits
    // over the first old_total.hashes nonces.
    EXPECT_EQ(old_total.nonces, oracle_hits(old_start, old_total.hashes, old_tail, kSparse));
    const SearchTotal new_total = total_of(records, 2);
    EXPECT_EQ(new_total.hashes, 2 * kLaunch);
    EXPECT_EQ(new_total.nonces, oracle_hits(new_start, 2 * kLaunch, new_tail, kSparse));
    EXPECT_FALSE(records.back().batch);
    EXPECT_EQ(records.back().record.search, 2u) << "the replaced search got a marker";
    EXPECT_EQ(end_of(handle()).reason, TAZMER_SEARCH_RANGE_END);
}

TEST_F(EngineSearch, StopReportsTheQueuedLaunchesAndLeavesNothingForTheNextSearch) {
    const auto tail = header_tail(13);
    prepare(tail, kSparse);
    const std::uint64_t start = 77;
    EXPECT_EQ(find_nonce_async(handle(), start, kTop), 1u);
    std::vector<Record> records{fetch_record(handle())};
    ASSERT_TRUE(records[0].batch);
    // The fetch above guarantees a launch has run, so at least one more launch is queued when the
    // stop arrives.
    stop(handle());
    for (Record& r : drain(handle())) records.push_back(std::move(r));

    const SearchTotal total = total_of(records, 1);
    EXPECT_GE(total.hashes, 2 * kLaunch) << "the launch in flight at the stop was dropped";
    EXPECT_EQ(total.nonces, oracle_hits(start, total.hashes, tail, kSparse));
    EXPECT_EQ(records.back().record.search, 1u);
    const End end = end_of(handle());
    EXPECT_EQ(end.reason, TAZMER_SEARCH_STOPPED);
    EXPECT_EQ(end.message, "");

    prepare(header_tail(), kNoNonce);
    // The next search is numbered 2, and every record drained for it must carry 2, which shows
    // nothing from search 1 was left.
    EXPECT_EQ(find_nonce_async(handle(), 0, 1), 2u);
    const std::vector<Record> next = drain(handle());
    for (const Record& r : next) EXPECT_EQ(r.record.search, 2u);
    const SearchTotal next_total = total_of(next, 2);
    EXPECT_EQ(next_total.hashes, 1u);
    EXPECT_TRUE(next_total.nonces.empty());
}

TEST_F(EngineSearch, StopWithoutASearchReturnsAndRepeatsHarmlessly) {
    stop(handle());
    stop(handle());
    prepare(header_tail(), kNoNonce);
    // The range [0, 1) gives one batch, with no nonces under kNoNonce, followed by the marker,
    // hence two records.
    EXPECT_EQ(find_nonce_async(handle(), 0, 1), 1u);
    EXPECT_EQ(drain(handle()).size(), 2u);
}

// Under AddressSanitizer a launch writing freed buffers fails this test.
TEST_F(EngineSearch, FinalizeRightAfterStopOutlivesTheLaunchesInFlight) {
    prepare(header_tail(), kEveryNonce);
    find_nonce_async(handle(), 0, kTop);
    ASSERT_TRUE(fetch_record(handle()).batch);
    stop(handle());
    // Finalizes while launches of the stopped search may still be running on the device.
    engine.reset();
    expect_devices_released();

    engine = std::make_unique<Handle>();
    ASSERT_TRUE(engine->created());
    prepare(header_tail(), kNoNonce);
    find_nonce_async(handle(), 0, kLaunch);
    // A fresh handle numbers its searches from 1 again.
    EXPECT_EQ(total_of(drain(handle()), 1).hashes, kLaunch);
}

// A refused upload leaves no job: the next search searches neither the refused job nor the
// one before it but fails at once with the reason, and its marker (search 0) follows.
TEST_F(EngineSearch, RefusedUploadLeavesNoJobAndTheNextSearchFailsWithTheReason) {
    prepare(header_tail(), kEveryNonce);
    // The tail is one byte longer than the 1016 the kernel hashes, so prepare_data must refuse it.
    const std::string reason = "header tail of 1017 bytes exceeds the 1016 bytes the kernel hashes";
    GlogCapture log;
    ::testing::internal::CaptureStderr();
    prepare(header_tail(0, 1017), kEveryNonce);
    ::testing::internal::GetCapturedStderr();
    // Search number 0 is returned for a search that failed to start, and its marker carries 0 too.
    EXPECT_EQ(find_nonce_async(handle(), 0, 10 * kLaunch), 0u);
    EXPECT_THAT(log.lines(),
                ElementsAre("E Failed to prepare data. Error:" + reason,
                            "E Failed to start async task of finding nonce. Error:no job to "
                            "search: " +
                                reason));
    const std::vector<Record> records = drain(handle());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].record.search, 0u);
    const End end = end_of(handle());
    EXPECT_EQ(end.reason, TAZMER_SEARCH_FAILED);
    EXPECT_EQ(end.message, "no job to search: " + reason);

    // The next good upload searches again, numbered on as if the refused one never started.
    prepare(header_tail(), kNoNonce);
    // Numbered 1, because the refused search consumed no number.
    EXPECT_EQ(find_nonce_async(handle(), 0, 1), 1u);
    const std::vector<Record> next = drain(handle());
    EXPECT_EQ(total_of(next, 1).hashes, 1u);
    EXPECT_EQ(next.back().record.search, 1u);
}

TEST_F(EngineSearch, SearchWithoutAnUploadFailsAtOnceAndLaterCallsReturn) {
    GlogCapture log;
    // A handle that never had a job fails the search at once, without a launch.
    EXPECT_EQ(find_nonce_async(handle(), 0, 1), 0u);
    EXPECT_THAT(log.lines(), ElementsAre("E Failed to start async task of finding nonce. "
                                         "Error:no job to search: no job has been uploaded"));
    const Record marker = fetch_record(handle());
    EXPECT_FALSE(marker.batch);
    EXPECT_EQ(marker.record.search, 0u);
    EXPECT_EQ(marker.record.hash_count, 0u);
    EXPECT_EQ(marker.record.nonce_count, 0u);
    EXPECT_EQ(end_of(handle()).reason, TAZMER_SEARCH_FAILED);
    // Stopping after a failed start must return, and the next upload must search normally.
    stop(handle());

    prepare(header_tail(), kNoNonce);
    const std::uint64_t search = find_nonce_async(handle(), 0, kLaunch);
    EXPECT_EQ(total_of(drain(handle()), search).hashes, kLaunch);
}

// A launch that failed searched nothing: the search ends as failed with the reason, after
// records (if any) that count no nonce, and the next search runs once launches work again.
TEST_F(EngineSearch, FailedLaunchEndsTheSearchWithTheReason) {
    prepare(header_tail(), kEveryNonce);
    fail_launches();
    GlogCapture log;
    ::testing::internal::CaptureStderr();
    // A bounded range: if launches did not fail, the search would end instead of hanging.
    const std::uint64_t search = find_nonce_async(handle(), 0, 64 * kLaunch);
    const std::vector<Record> records = drain(handle());
    ::testing::internal::GetCapturedStderr();
    ASSERT_NE(search, 0u);
    for (const Record& r : records) {
        EXPECT_EQ(r.record.search, search);
        // Every record of the failed search counts zero hashes, because a launch that failed
        // searched nothing.
        EXPECT_EQ(r.record.hash_count, 0u);
        EXPECT_TRUE(r.nonces.empty());
    }
    EXPECT_FALSE(records.back().batch);
    const End end = end_of(handle());
    EXPECT_EQ(end.reason, TAZMER_SEARCH_FAILED);
    EXPECT_THAT(end.message, HasSubstr(engine_traits().failed_launch_message));
    EXPECT_THAT(log.lines(), ::testing::Contains(::testing::StartsWith("E ")));
    // A message cut to the caller's buffer is still terminated.
    char small[8];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(search_end_reason(handle(), small, sizeof small), TAZMER_SEARCH_FAILED);
    // Eight bytes take seven characters of the message and its terminator.
    EXPECT_EQ(std::string(small), end.message.substr(0, sizeof small - 1));

    let_launches_run();
    stop(handle());
    // No new upload: the job prepared at the start of the test, with kEveryNonce, is still used,
    // so every nonce of the two launches is a hit.
    const std::uint64_t next = find_nonce_async(handle(), 0, 2 * kLaunch);
    EXPECT_EQ(total_of(drain(handle()), next).nonces, every_nonce_of(0, 2 * kLaunch));
    EXPECT_EQ(end_of(handle()).reason, TAZMER_SEARCH_RANGE_END);
}

}  // namespace
}  // namespace tazmer::engine_suite
