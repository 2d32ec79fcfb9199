// decimal: a float written as the shortest decimal that reads back as the same float, for the
// numbers riv-mesh reports.
//
// USE
//   shortest_decimal(0.7f)    // "0.7", not "0.699999988"
//   shortest_decimal(20.0f)   // "20", not "2e+01"
//   shortest_decimal(1e30f)   // "1e+30"
//
// As few significant digits as read back (strtof) exactly; written without an exponent from
// 1e-7 up to 1e21, and with one beyond, where the zeros would outnumber the digits.
// Infinities and NaN come as printf writes them. Keeps no state.
#ifndef RIV_TOOLS_MESH_DECIMAL_H
#define RIV_TOOLS_MESH_DECIMAL_H

#include <string>

std::string shortest_decimal(float value);

#endif  // RIV_TOOLS_MESH_DECIMAL_H
