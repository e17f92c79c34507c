/*
 * Holds the built-in sample line as layout JSON text in the program. SampleText hands out a view
 * of that text. Sample decodes it with layout::Decode afresh on every call, so each caller gets
 * its own Layout, or the decode error if the text does not satisfy the reader. The text lists 21
 * instances with positions, rotations in steps of 90 and per-type parameters. It also lists one
 * system, WCS1, whose "serves" list names the sorter SRT1.
 */
#include "server/sample.h"

namespace norv::server {

namespace {

// The three sinks sit at the same x as the straights ST4, ST5 and ST6 and 1500 further in y. The
// sorter's "drops" is 3. Any change here changes the replies the golden test records for the
// sample line.
constexpr std::string_view kSample = R"({
  "instances": [
    {"id": "SRC1", "type": "source", "x": 0, "y": 0, "rot": 0, "params": {"speed": 500, "interval": 6.5}},
    {"id": "INF1", "type": "infeed", "x": 600, "y": 0, "rot": 0, "params": {"speed": 500, "length": 2000, "sideIns": 1}},
    {"id": "ST1", "type": "straight", "x": 2600, "y": 0, "rot": 0, "params": {"speed": 500, "length": 1000}},
    {"id": "CV1", "type": "curve", "x": 3600, "y": 0, "rot": 0, "params": {"speed": 500}},
    {"id": "ST2", "type": "straight", "x": 4450, "y": 850, "rot": 90, "params": {"speed": 500, "length": 3500}},
    {"id": "CV2", "type": "curve", "x": 4450, "y": 4350, "rot": 90, "params": {"speed": 500}},
    {"id": "BF1", "type": "buffer", "x": 3600, "y": 5200, "rot": 180, "params": {"speed": 500, "capacity": 5, "length": 2500, "zoneLen": 500}},
    {"id": "WS1", "type": "workstation", "x": 1100, "y": 5200, "rot": 180, "params": {"speed": 500, "processTime": 3}},
    {"id": "SRT1", "type": "sorter", "x": 100, "y": 5200, "rot": 180, "flip": true, "params": {"speed": 500, "drops": 3}},
    {"id": "ST4", "type": "straight", "x": -950, "y": 5450, "rot": 90, "params": {"speed": 500, "length": 1500}},
    {"id": "ST5", "type": "straight", "x": -1850, "y": 5450, "rot": 90, "params": {"speed": 500, "length": 1500}},
    {"id": "ST6", "type": "straight", "x": -2750, "y": 5450, "rot": 90, "params": {"speed": 500, "length": 1500}},
    {"id": "SNK1", "type": "sink", "x": -950, "y": 6950, "rot": 90, "params": {"speed": 500}},
    {"id": "SNK2", "type": "sink", "x": -1850, "y": 6950, "rot": 90, "params": {"speed": 500}},
    {"id": "SNK3", "type": "sink", "x": -2750, "y": 6950, "rot": 90, "params": {"speed": 500}},
    {"id": "CV3", "type": "curve", "x": -3800, "y": 5200, "rot": 180, "params": {"speed": 500}},
    {"id": "ST7", "type": "straight", "x": -4650, "y": 4350, "rot": 270, "params": {"speed": 500, "length": 1800}},
    {"id": "CV4", "type": "curve", "x": -4650, "y": 2550, "rot": 270, "params": {"speed": 500}},
    {"id": "ST8", "type": "straight", "x": -3800, "y": 1700, "rot": 0, "params": {"speed": 500, "length": 4550}},
    {"id": "CV5", "type": "curve", "x": 750, "y": 1700, "rot": 0, "flip": true, "params": {"speed": 500}},
    {"id": "ST9", "type": "straight", "x": 1600, "y": 850, "rot": 270, "params": {"speed": 500, "length": 600}}
  ],
  "systems": [
    {"id": "WCS1", "type": "wcs", "params": {"errorRate": 10, "maxPasses": 3, "rejectDrop": -1, "seed": 20260925}, "serves": ["SRT1"]}
  ]
}
)";

}  // namespace

// The view points at constexpr storage, so it stays valid for the whole run of the program.
std::string_view SampleText() { return kSample; }

// Decoded on each call rather than cached, so a caller may change its Layout freely.
base::Result<layout::Layout> Sample() { return layout::Decode(kSample); }

}  // namespace norv::server
