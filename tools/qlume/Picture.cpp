/*
 * Accepts a picture path by its extension first and its folder second, and obtains the picture
 * builder from the creator in the picture module's table, where the drawing lives.
 */
#include "tools/qlume/Picture.h"

#include "tools/qlume/Module.h"
#include "tools/qlume/OutputFile.h"
#include "tools/qlume/Text.h"
#include "tools/qlume/ToolError.h"

namespace qlume {

void checkPicturePath(const std::string& path)
{
    if (lowerExtension(path) != ".png")
        throw ToolError(kExitUsage, "--picture " + path + ": the picture is a PNG file, so the name ends in .png");
    checkOutputFolder(path);
}

std::unique_ptr<PictureBuilder> PictureBuilder::make(int sampleRate, int channels)
{
    return moduleTable<PictureModule>(kPictureModule).create(sampleRate, channels);
}

}  // namespace qlume
