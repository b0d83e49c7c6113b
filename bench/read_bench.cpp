// Reading a topology reply: RapidJSON's parse of the reply text (the baseline, which every
// host pays anyway) beside NettyHttpCarInfo::jsonToObject on the parsed document, and the
// heap allocations of one read.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include "AllocationCounter.h"
#include "BenchMain.h"
#include "NettyHttpCarInfo.h"
#include "TopologyReply.h"

namespace {

struct Shape {
    int cars;
    int devices; // per car
    std::string name() const { return std::to_string(cars) + "x" + std::to_string(devices); }
};

const Shape kShapes[] = {{1, 4}, {16, 32}, {64, 64}};

// Strings whose text lives on the heap: each cost one allocation when it was assigned.
struct HeapStrings {
    std::size_t count = 0;
    void operator()(const std::string &s) { count += s.capacity() > std::string().capacity(); }
    template <typename... S>
    void all(const S &...s) {
        ((*this)(s), ...);
    }

    void add(const NettyHttpTrainInfo &r) {
        all(r.addTime, r.updateTime, r.attr1, r.attr2, r.attr3, r.carName, r.parentCarCode, r.carCode, r.carImgUrl,
            r.orderNo, r.remark);
    }
    void add(const CarDevData &r) {
        all(r.addTime, r.updateTime, r.attr1, r.attr2, r.attr3, r.parentDvId, r.linkDvId, r.deviceUuid, r.deviceNum,
            r.birdDeviceCode, r.deviceName, r.deviceUserName, r.devicePassWord, r.localIp, r.deviceMac, r.stream,
            r.place, r.longitude, r.latitude, r.coX, r.coY, r.coZ, r.uploadId, r.imgUrl, r.remark, r.orderNo);
    }
    void add(const NettyHttpCarInfo &root) {
        all(root.id, root.pid, root.label, root.attr1, root.child);
        add(root.attr);
        for (const NettyHttpCarDevData &car : root.children) {
            all(car.id, car.pid, car.label, car.attr1, car.child);
            add(car.attr);
            for (const CarBasicData &device : car.children) {
                all(device.id, device.pid, device.label, device.child, device.children);
                add(device.attr);
            }
        }
    }
};

rapidjson::Document parsed(const std::string &text) {
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("data")) {
        std::fprintf(stderr, "the generated reply does not parse\n");
        std::abort();
    }
    return doc;
}

void parse(benchmark::State &state, const Shape &shape) {
    const std::string text = orlo::bench::topologyReply(shape.cars, shape.devices);
    for (auto _ : state) {
        rapidjson::Document doc;
        doc.Parse(text.c_str(), text.size());
        benchmark::DoNotOptimize(doc.HasParseError());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["devices"] = shape.cars * shape.devices;
}

void read(benchmark::State &state, const Shape &shape) {
    const rapidjson::Document doc = parsed(orlo::bench::topologyReply(shape.cars, shape.devices));
    const rapidjson::Value &data = doc["data"];
    const double devices = shape.cars * shape.devices;
    for (auto _ : state) {
        NettyHttpCarInfo root;
        bool ok = root.jsonToObject(data);
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }

    NettyHttpCarInfo root;
    orlo::bench::Allocations allocations;
    {
        orlo::bench::CountAllocations counting;
        if (!root.jsonToObject(data)) {
            state.SkipWithError("the generated reply was refused");
            return;
        }
        allocations = counting.counted();
    }
    HeapStrings strings;
    strings.add(root);
    state.counters["devices"] = devices;
    state.counters["allocs/device"] = static_cast<double>(allocations.count) / devices;
    state.counters["bytes/device"] = static_cast<double>(allocations.bytes) / devices;
    state.counters["string_allocs/device"] = static_cast<double>(strings.count) / devices;
    // Whatever is not a string's own buffer: the child vectors' growth, and nothing else.
    state.counters["other_allocs/device"] = static_cast<double>(allocations.count - strings.count) / devices;
}

} // namespace

int main(int argc, char **argv) {
    for (const Shape &shape : kShapes) {
        for (auto *b : {benchmark::RegisterBenchmark(("read/parse/" + shape.name()).c_str(), parse, shape),
                        benchmark::RegisterBenchmark(("read/library/" + shape.name()).c_str(), read, shape)}) {
            b->Unit(benchmark::kMicrosecond)->UseRealTime();
        }
    }
    return orlo::bench::runRegistered(argc, argv);
}
