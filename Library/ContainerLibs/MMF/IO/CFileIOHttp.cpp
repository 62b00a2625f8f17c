#include "Library/ContainerLibs/MMF/IO/CFileIOHttp.h"

namespace MMF
{
namespace IO
{
bool CFileIOHttp::SetAccessType(EFileAccessType /*type*/)
{
    return Fail(MMF_ERROR_HTTP_FILE, MMF_ERROR_HTTP_FILE);
}
} // namespace IO
} // namespace MMF
