// Whether the shell takes GL to be a GPU's, from a device folder laid out by the test.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "fixtures/test_paths.hpp"
#include "shell/rendering.hpp"

using qv::shell::gpu_rendering_available;

TEST(GpuRendering, NeedsARenderNodeAndNoForcedSoftware) {
    struct Case {
        std::vector<const char*> nodes;
        const char* force_software;
        bool gpu;
    };
    const Case cases[] = {
        {{"card0", "renderD128"}, nullptr, true},
        {{"renderD129"}, "", true},
        {{"renderD128"}, "0", true},
        {{"renderD128"}, "false", true},
        {{"renderD128"}, "1", false},
        {{"renderD128"}, "true", false},
        // A display device alone is no render node: KMS without a GPU driver.
        {{"card0"}, nullptr, false},
        {{}, nullptr, false},
    };
    for (const auto& c : cases) {
        qv::test::TempDir dri;
        for (const char* node : c.nodes) std::ofstream(dri.path() / node);
        EXPECT_EQ(gpu_rendering_available(dri.path(), c.force_software), c.gpu)
            << c.nodes.size() << " nodes, forced software " << (c.force_software ? c.force_software : "unset");
    }
}

TEST(GpuRendering, NoDeviceFolderMeansNoGpu) {
    qv::test::TempDir root;
    EXPECT_FALSE(gpu_rendering_available(root.path() / "missing"));
}
