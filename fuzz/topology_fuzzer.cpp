// Invariant: reading any JSON value into a topology root, fresh or already read, never
// crashes, never trips a sanitizer and never throws; after a true read into a fresh root
// the tree holds one car per element of `children` and, for every car whose `children` is
// an array, one device per element.
#include "FuzzHarness.h"
#include "NettyHttpCarInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    orlo::fuzz::feed<NettyHttpCarInfo>(data, size, [](NettyHttpCarInfo &root, const rapidjson::Value &v, bool fresh) {
        bool ok = root.jsonToObject(v);
        if (!ok || !fresh) {
            return;
        }
        const rapidjson::Value &cars = v["children"];
        orlo::fuzz::check(cars.IsArray() && root.children.size() == cars.Size());
        for (rapidjson::SizeType i = 0; i < cars.Size(); ++i) {
            const rapidjson::Value &devices = cars[i]["children"];
            orlo::fuzz::check(root.children[i].children.size() == (devices.IsArray() ? devices.Size() : 0));
        }
    });
    return 0;
}
