// vulkaninfo's JSON report of the device the tests run on (Debian's vulkan-tools): an
// independent reader of the same driver, the oracle for features, properties, extensions
// and format support.
#pragma once

#include <cjson/cJSON.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/tmp_dir.h"

struct VulkanInfo {
    cJSON *root = nullptr;
    cJSON *dev = nullptr;
    VulkanInfo() = default;
    VulkanInfo(const VulkanInfo &) = delete;
    VulkanInfo &operator=(const VulkanInfo &) = delete;
    ~VulkanInfo() { cJSON_Delete(root); }

    // Runs vulkaninfo with this process's environment, writing its report into `dir`; false
    // with the reason in `why` when there is none.
    bool read(const std::string &dir, std::string &why)
    {
        std::string out = dir + "/vulkaninfo.json";
        std::string cmd = "vulkaninfo --json -o " + out + " >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0) {
            why = "vulkaninfo failed (is vulkan-tools installed?)";
            return false;
        }
        std::string text = get_file(out);
        root = cJSON_Parse(text.c_str());
        dev = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "capabilities"), "device");
        if (!dev) {
            why = "vulkaninfo's report has no device";
            return false;
        }
        return true;
    }

    bool feature(const char *block, const char *name) const
    {
        cJSON *f = cJSON_GetObjectItem(cJSON_GetObjectItem(dev, "features"), block);
        return cJSON_IsTrue(cJSON_GetObjectItem(f, name));
    }
    cJSON *property(const char *block, const char *name) const
    {
        return cJSON_GetObjectItem(
            cJSON_GetObjectItem(cJSON_GetObjectItem(dev, "properties"), block), name);
    }
    bool extension(const char *name) const
    {
        return cJSON_GetObjectItem(cJSON_GetObjectItem(dev, "extensions"), name) != nullptr;
    }
    static bool has_word(cJSON *list, const char *word)
    {
        for (cJSON *e = list ? list->child : nullptr; e; e = e->next)
            if (cJSON_IsString(e) && !strcmp(e->valuestring, word))
                return true;
        return false;
    }
    // Whether the format ("VK_FORMAT_...") lists the optimal-tiling feature
    // ("VK_FORMAT_FEATURE_..._BIT").
    bool optimal(const char *format, const char *feature) const
    {
        cJSON *f = cJSON_GetObjectItem(cJSON_GetObjectItem(dev, "formats"), format);
        cJSON *p = cJSON_GetObjectItem(f, "VkFormatProperties");
        return has_word(cJSON_GetObjectItem(p, "optimalTilingFeatures"), feature);
    }
};
