// What the NVDEC job tests share: their streams, the status record's forms, and a fixture
// that marks the surfaces (to show which a job wrote) and checks a decoded stream against
// ffmpeg's frames.
#pragma once

#include <sstream>
#include <string>

#include "nx/gpu/video/nvdec.h"
#include "nx/gpu/video/nvdec_submitter.h"

namespace vidtest {

inline const StreamSpec k_baseline = {
    "baseline", 176, 144, 12, {"--profile", "baseline", "--preset", "fast"}};
inline const StreamSpec k_main = {"main",
                                  176,
                                  144,
                                  16,
                                  {"--profile", "main", "--bframes", "3", "--b-pyramid", "normal",
                                   "--weightp", "2", "--ref", "3"}};

inline uint32_t mbs_of(const StreamSpec &s)
{
    return ((s.w + 15) / 16) * ((s.h + 15) / 16);
}

inline bool status_is(const Decoded &d, uint32_t done, uint32_t bad, uint32_t failed)
{
    return d.status[0] == done && d.status[1] == bad && d.status[2] == 100000 &&
           d.status[3] == failed;
}

inline std::string status_text(const Decoded &d)
{
    std::ostringstream o;
    o << "status {" << d.status[0] << ", " << d.status[1] << ", " << d.status[2] << ", "
      << d.status[3] << "}";
    return o.str();
}

class NvdecH264 : public Video {
  protected:
    void TearDown() override
    {
        g_nvdec_job_hook = nullptr;
        Video::TearDown();
    }

    // Every picture of the decoded stream against ffmpeg's, with each job's status and fence.
    void expect_decoded(const std::vector<Decoded> &got, const Stream &s, uint32_t mbs)
    {
        ASSERT_EQ(got.size(), s.frames.size()) << "one job per picture";
        for (size_t i = 0; i < got.size(); i++) {
            SCOPED_TRACE("job " + std::to_string(i));
            EXPECT_EQ(got[i].nv, 0u);
            EXPECT_TRUE(got[i].fence_reached);
            if (i) {
                EXPECT_EQ(got[i].fence, got[i - 1].fence + 1) << "one increment per submission";
            }
            EXPECT_TRUE(status_is(got[i], mbs, 0, 0)) << status_text(got[i]);
        }
        std::vector<Frame> shown = in_display_order(got);
        for (size_t i = 0; i < shown.size(); i++)
            EXPECT_EQ(frame_diff(shown[i], s.frames[i]), "") << "frame " << i;
    }

    // Fills every surface of the ring with a marker, so that a job's writes show.
    void mark_surfaces(const Submitter &sub)
    {
        std::vector<uint8_t> m(sub.luma_bytes + sub.chroma_bytes, 0x5A);
        for (const Surface &su : sub.surf)
            ASSERT_EQ(mem_write(su.addr, m.data(), m.size()), 0);
    }
    bool surfaces_marked(const Submitter &sub)
    {
        std::vector<uint8_t> m(sub.luma_bytes + sub.chroma_bytes);
        for (const Surface &su : sub.surf) {
            EXPECT_EQ(mem_read(m.data(), su.addr, m.size()), 0);
            for (uint8_t b : m)
                if (b != 0x5A)
                    return false;
        }
        return true;
    }
};

} // namespace vidtest
