#include "DataSource.h"

#include <mutex>

std::shared_ptr<InferInfo> m_InferInfo;

namespace {
// Only CreateNew's test-and-create needs it; the host's own use of m_InferInfo is the host's.
std::mutex creation;
} // namespace

std::shared_ptr<InferInfo> InferInfo::CreateNew() {
    std::lock_guard<std::mutex> lock(creation);
    if (!m_InferInfo) {
        m_InferInfo = std::make_shared<InferInfo>();
    }
    return m_InferInfo;
}
