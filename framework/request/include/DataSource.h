// The in-memory list of video sources that the host's analysis pipeline works on, and the
// one process-wide instance of it. The library only provides the types and the instance;
// the host fills the list and serialises every change to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gst/gst.h>

#include "OrloCoreExport.h"

// One video source. source_bin is the host's element: a source neither references nor
// releases it, so copies share the handle and destroying one leaves the element alone.
class ORLO_CORE_API DataSource {
public:
    int32_t Id = 0;
    int32_t sourceId = 0;
    std::string uri;
    std::string range;
    GstElement *source_bin = nullptr;
    std::string Pid;
    bool Play = false;
    int32_t AddrNum = 0;
};

class ORLO_CORE_API InferInfo {
public:
    // An owner of the process-wide instance, created (Play true, no sources) when
    // m_InferInfo is empty. Safe to call from any thread; concurrent first calls get
    // one instance. A host that empties m_InferInfo itself must not do so while
    // another thread calls this.
    static std::shared_ptr<InferInfo> CreateNew();

    bool Play = true;
    std::vector<DataSource> DataSources;
};

ORLO_CORE_API extern std::shared_ptr<InferInfo> m_InferInfo;
