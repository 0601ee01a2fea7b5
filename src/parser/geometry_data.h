#pragma once
// The 3D mesh layout shared by inline SET_GEOMETRY data and uploaded geometry resources:
// u16 vertex count V; u16 index count I with bit 15 flagging texture coordinates; V x,y,z
// floats; V u,v floats when flagged; I u16 indices. Data cut short yields shorter lists.
#include "common/bytes.h"
#include "model/scene.h"

namespace neskws {

// Reads whole vertices (3 floats) and texture coordinates (2 floats) only, so consumers can
// always step by 3 and 2; empty index and texture-coordinate lists come back absent.
Geometry parse_geometry_data(ByteView data);

// An uploaded geometry resource: the mesh data followed by its 4-byte CRC.
Geometry _parse_cached_geometry_blob(ByteView raw);

}  // namespace neskws
