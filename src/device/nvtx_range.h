// Scoped NVTX range on the default domain, so that a profiler shows the
// solver's phases on the host timeline. Costs next to nothing when no tool is
// attached.
#pragma once

#include <nvtx3/nvToolsExt.h>

namespace quelm {

class NvtxRange {
 public:
  // `name` must outlive the range; the solver passes string literals.
  explicit NvtxRange(const char* name) {
    nvtxEventAttributes_t attributes{};
    attributes.version = NVTX_VERSION;
    attributes.size = NVTX_EVENT_ATTRIB_STRUCT_SIZE;
    attributes.messageType = NVTX_MESSAGE_TYPE_ASCII;
    attributes.message.ascii = name;
    nvtxDomainRangePushEx(nullptr, &attributes);
  }
  NvtxRange(const NvtxRange&) = delete;
  NvtxRange& operator=(const NvtxRange&) = delete;
  ~NvtxRange() { nvtxDomainRangePop(nullptr); }
};

}  // namespace quelm
