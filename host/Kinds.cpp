/*
 * Turns each reply kind the tool accepts into a job that reads, reports and stores one reply, and
 * keeps the table from which the usage text and the lookup by name are built. A caller finds a
 * row, makes a fresh job through its factory, and calls read first: describing, planning, counting
 * statements and storing all work on what read left in the job. Two templates carry the shared
 * work, one for a payload that is a single object and one for an object or an array of them.
 */
#include "Kinds.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "Job.h"
#include "NettyHttpCarInfo.h"
#include "NettyHttpCrowdingDegreeConfig.h"
#include "NettyHttpDeviceConfig.h"
#include "NettyHttpNull.h"
#include "NettyHttpPeakValleyConfig.h"
#include "NettyHttpToken.h"
#include "ReadError.h"
#include "SyncPlan.h"
#include "Text.h"
#include "Util/SqlPool.h"

namespace orlo::host {

namespace {

// Adds the statements the library runs meanwhile to out.statements, also when it throws.
class Counted {
public:
    // Takes the starting count at construction, so the object has to exist before the first
    // statement it is meant to count.
    explicit Counted(Outcome &out) : _out(out), _from(toolkit::SqlPool::threadStatements()) {}
    // A copy would add the same statements a second time when it is destroyed.
    Counted(const Counted &) = delete;
    Counted &operator=(const Counted &) = delete;
    // Runs during stack unwinding too, which is how a store that fails halfway still reports the
    // statements it got through.
    ~Counted() { _out.statements += static_cast<int>(toolkit::SqlPool::threadStatements() - _from); }

private:
    Outcome &_out;
    uint64_t _from;
};

// Fills the refusal of `out` from the library's record of the read that failed; `where`
// prefixes the path of an entry inside a list.
void refuseAsRead(Outcome &out, const std::string &where = "") {
    const orlo::ReadFailure &failure = orlo::lastReadFailure();
    // With `where` "[2]" and a failure path "dvId" the result is "[2].dvId"; when either part is
    // empty the other stands alone, without a stray dot.
    out.refusalPath = where.empty() ? failure.path : failure.path.empty() ? where : where + "." + failure.path;
    out.refusalReason = failure.reason;
}

// A kind whose payload is one object of class P.
template <typename P>
struct ObjectJob : Job {
    using Payload = P;
    P reply;
    bool read(const rapidjson::Value &payload, const Options &, Outcome &out) override {
        if (!reply.jsonToObject(payload)) {
            refuseAsRead(out);
            return false;
        }
        return true;
    }
    // Kinds that only read inherit this, together with the base's statement count of 0 and its
    // empty plan.
    void store(Outcome &) override {}
};

struct TopologyJob : ObjectJob<NettyHttpCarInfo> {
    // A reference into this same object: a copied job would still refer to the reply of the job it
    // was copied from, so jobs are made in place and not copied.
    NettyHttpCarInfo &root = reply;
    bool read(const rapidjson::Value &payload, const Options &o, Outcome &out) override {
        if (!ObjectJob::read(payload, o, out)) {
            return false;
        }
        // Checked only after the whole payload has been read. The library's read succeeded here,
        // so the path and reason are written directly instead of being taken from its failure
        // record.
        if (root.children.empty() && !o.allowEmptyTopology) {
            out.refusalPath = "children";
            out.refusalReason = "no cars; storing it would delete every car row and mark every device removed "
                                "(--allow-empty-topology stores it)";
            return false;
        }
        return true;
    }
    std::size_t devices() const {
        // Summed over the cars, as the devices hang below them and the root has no list of its
        // own.
        std::size_t n = 0;
        for (const auto &car : root.children) {
            n += car.children.size();
        }
        return n;
    }
    void describe(Outcome &out) const override {
        out.summary = "train " + std::to_string(root.attr.carId) + " \"" +
                      printable(maskCredentials(root.attr.carName)) + "\": " + counted(root.children.size(), "car") +
                      ", " + counted(devices(), "device");
        out.read = {{"train", std::to_string(root.attr.carId), true},
                    {"carName", root.attr.carName, false},
                    {"cars", std::to_string(root.children.size()), true},
                    {"devices", std::to_string(devices()), true}};
    }
    void store(Outcome &out) override {
        // Declared before the sync so that its destructor sees every statement the sync ran.
        Counted counted(out);
        root.NettyClientDataSync();
    }
    std::size_t statementsToSend() const override { return orlo::syncStatements(root); }
    // A lookup and a write for the train and each car, the cars' DELETE, a lookup and a
    // write for each device, the devices' marking UPDATE.
    bool writes(std::size_t index) const override {
        // One pair for the train and one per car. With 2 cars and 3 devices this is 6: indexes 0
        // to 5 alternate lookup and write, 6 is the DELETE, 7 to 12 are the device pairs and 13 is
        // the closing UPDATE.
        const std::size_t trainAndCars = 2 * (1 + root.children.size());
        if (index < trainAndCars) {
            return index % 2 == 1;
        }
        // The last statement needs its own test: in the example above, index 13 would fall on the
        // lookup side of the parity below.
        if (index == trainAndCars || index + 1 >= statementsToSend()) {
            return true;
        }
        // The extra 1 steps over the DELETE, so a device's lookup is even again and its write odd.
        return (index - trainAndCars - 1) % 2 == 1;
    }
    orlo::SyncPlan plan(std::vector<orlo::OverwrittenValue> &overwritten) const override {
        return orlo::planSync(root, overwritten);
    }
};

// Configuration kinds: one entry, or an array of entries stored in order.
template <typename Entry>
struct EntriesJob : Job {
    using Payload = Entry;
    const char *singular, *plural;
    // Filled by read and only ever appended to, so a job serves one reply; a second read would add
    // to the first one's entries.
    std::vector<Entry> entries;
    EntriesJob(const char *one, const char *many) : singular(one), plural(many) {}
    bool read(const rapidjson::Value &payload, const Options &, Outcome &out) override {
        if (!payload.IsArray()) {
            return readOne(payload, "", out);
        }
        // Stops at the first entry refused, leaving the earlier ones in `entries`; the caller must
        // not store after false. An empty array is accepted and gives no entries.
        for (rapidjson::SizeType i = 0; i < payload.Size(); ++i) {
            if (!readOne(payload[i], "[" + std::to_string(i) + "]", out)) {
                return false;
            }
        }
        return true;
    }
    bool readOne(const rapidjson::Value &value, const std::string &where, Outcome &out) {
        Entry entry;
        if (!entry.jsonToObject(value)) {
            refuseAsRead(out, where);
            return false;
        }
        entries.push_back(std::move(entry));
        return true;
    }
    void describe(Outcome &out) const override {
        out.summary = counted(entries.size(), singular, plural);
        out.read = {{"entries", std::to_string(entries.size()), true}};
    }
    void store(Outcome &out) override {
        for (Entry &entry : entries) {
            // One counter per entry: if an entry throws, those before it and its own statements
            // are already counted, and the later entries are not attempted.
            Counted counted(out);
            entry.NettyClientDataSync();
        }
    }
    std::size_t statementsToSend() const override {
        std::size_t statements = 0;
        for (const Entry &entry : entries) {
            statements += orlo::syncStatements(entry);
        }
        return statements;
    }
    orlo::SyncPlan plan(std::vector<orlo::OverwrittenValue> &overwritten) const override {
        // Decided at compile time, so the overload taking `overwritten` is needed for device
        // configurations alone.
        if constexpr (std::is_same_v<Entry, NettyHttpDeviceConfig>) {
            return orlo::planSync(entries, overwritten); // one row may be configured twice
        } else {
            (void)overwritten; // appended: every entry is a row of its own
            return orlo::planSync(entries);
        }
    }
};

// A device configuration changes an existing row only: the report says which rows the
// store changed and which dvIds have none, from the rows before and after.
struct DeviceConfigJob : EntriesJob<NettyHttpDeviceConfig> {
    DeviceConfigJob() : EntriesJob("device configuration", "device configurations") {}

    using Snapshot = std::map<int32_t, std::vector<std::string>>;
    Snapshot snapshot() const { return orlo::deviceConfigValues(entries); }

    void store(Outcome &out) override {
        // Has to be taken before the store, since the old values are gone afterwards. Both
        // snapshots lie outside the counter inside EntriesJob::store, so nothing they run is added
        // to out.statements.
        Snapshot before = snapshot();
        EntriesJob::store(out);
        Snapshot after = snapshot();
        std::size_t changed = 0;
        for (const auto &[id, values] : after) {
            auto was = before.find(id);
            // Counts a row only if it was there before and its values differ now; storing the
            // values a row already holds counts as no change.
            changed += was != before.end() && was->second != values;
        }
        // A set, so a dvId configured twice is named once, and the ids come out in ascending
        // order.
        std::set<int32_t> missing;
        for (const auto &entry : entries) {
            if (!before.count(entry.dvId)) {
                missing.insert(entry.dvId);
            }
        }
        out.stored = counted(changed, "row changed", "rows changed");
        std::string ids;
        for (int32_t id : missing) {
            ids += (ids.empty() ? "" : ", ") + std::to_string(id);
            out.withoutRow.push_back(id);
        }
        if (!missing.empty()) {
            // Reads "no row for dvId 9" for one id and "no row for dvIds 9, 12" for two.
            out.stored += ", no row for dvId" + std::string(missing.size() == 1 ? " " : "s ") + ids;
        }
        out.rowsChanged = static_cast<long long>(changed);
    }
};

struct TokenJob : ObjectJob<NettyHttpToken> {
    const NettyHttpToken &token = reply;
    // The tokens are credentials: only their lengths are shown.
    void describe(Outcome &out) const override {
        out.summary = "token read: authToken " + counted(token.authToken.size(), "byte") + ", refreshToken " +
                      counted(token.refreshToken.size(), "byte") + ", expiration " +
                      counted(token.expiration.size(), "byte");
        out.read = {{"authToken_bytes", std::to_string(token.authToken.size()), true},
                    {"refreshToken_bytes", std::to_string(token.refreshToken.size()), true},
                    {"expiration_bytes", std::to_string(token.expiration.size()), true}};
    }
};

struct EmptyJob : ObjectJob<NettyHttpNull> {
    void describe(Outcome &out) const override { out.summary = "empty reply accepted"; }
};

struct CrowdingDegreeJob : EntriesJob<NettyHttpCrowdingDegreeConfig> {
    CrowdingDegreeJob() : EntriesJob("crowding-degree entry", "crowding-degree entries") {}
};

struct PeakValleyJob : EntriesJob<NettyHttpPeakValleyConfig> {
    PeakValleyJob() : EntriesJob("peak/valley period", "peak/valley periods") {}
};

// The name of class T as the source spells it, from the type itself.
template <typename T>
const char *className() {
    // Static because Kind keeps the bare pointer from c_str(), which has to stay valid as long as
    // the table does.
    static const std::string name = [] {
        int status = 0;
        std::unique_ptr<char, void (*)(void *)> spelled(
            abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status), std::free);
        // The demangler returns null on failure, so its result is read only when status is 0;
        // otherwise the mangled name serves.
        return status == 0 ? std::string(spelled.get()) : std::string(typeid(T).name());
    }();
    return name.c_str();
}

// A kind run by job J; its payload class is the one J reads.
template <typename J>
Kind kind(const char *name, const char *help, const char *corpus, const char *sample) {
    // The lambda captures nothing and so converts to the plain function pointer Kind holds. J must
    // be default-constructible, which is why the entry jobs pass their wording to the base
    // themselves.
    return {name,   help,   className<typename J::Payload>(),
            corpus, sample, []() -> std::unique_ptr<Job> { return std::make_unique<J>(); }};
}

} // namespace

// A new kind is one more line here and its job above; kinds_test holds the line's fuzz
// target, corpus, golden texts and sample reply to it.
const std::vector<Kind> &kinds() {
    // Built at the first call and never changed, so pointers to its rows stay valid. The order of
    // the rows is the order in the usage and in kindNames().
    static const std::vector<Kind> table = {
        kind<TopologyJob>("topology", "the train, its cars and their devices (TrainInfo, CarData, DataSources)",
                          "topology", "topology.json"),
        kind<CrowdingDegreeJob>("crowding-degree", "crowding-degree entries (appended to SystemConfig)",
                                "crowding_degree", "crowding-degree.json"),
        kind<PeakValleyJob>("peak-valley", "peak/valley periods (appended to PeakValleyConfig)", "peak_valley",
                            "peak-valley.json"),
        kind<DeviceConfigJob>("device-config", "device algorithm settings (RecognitionRange and Play of DataSources)",
                              "device_config", "device-config.json"),
        kind<TokenJob>("token", "an authentication reply (read only; the tokens are never shown)", "token",
                       "token.json"),
        kind<EmptyJob>("empty", "a reply whose content is not read", "empty", "empty.json"),
    };
    return table;
}

// The match is exact, capitals included. The pointer returned refers into the static table and is
// not the caller's to free.
const Kind *findKind(const std::string &name) {
    for (const Kind &kind : kinds()) {
        if (name == kind.name) {
            return &kind;
        }
    }
    return nullptr;
}

std::string kindNames() {
    std::string names;
    const std::vector<Kind> &all = kinds();
    for (std::size_t i = 0; i < all.size(); ++i) {
        // The separator goes before each name: none before the first, " or " before the last, a
        // comma between the others.
        names += (i == 0 ? "" : i + 1 == all.size() ? " or " : ", ") + std::string(all[i].name);
    }
    return names;
}

std::string kindLines() {
    // The widest name is found first, so the padding below cannot go under zero. With
    // "crowding-degree" at 15 characters, "topology" gets 15 + 2 - 8 = 9 blanks and the help texts
    // line up.
    std::size_t width = 0;
    for (const Kind &kind : kinds()) {
        width = std::max(width, std::string(kind.name).size());
    }
    std::string lines;
    for (const Kind &kind : kinds()) {
        const std::string name = kind.name;
        lines += "  " + name + std::string(width + 2 - name.size(), ' ') + kind.help + "\n";
    }
    return lines;
}

} // namespace orlo::host
