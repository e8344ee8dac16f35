/*
 * Holds the fixed table of themes and finds an entry by its id. The table is built on the first
 * call and is const from then on, so a pointer from the lookup stays good until static
 * destruction.
 */
#include "obs/ObsApp.h"

namespace obs {

const std::vector<Theme>& AvailableThemes() {
    // Ids don't follow folder names or positions: "style06" is id 6 but "style6" is id 10, and id
    // 2 stands last.
    static const std::vector<Theme> themes{
        {"/client/anim/style1/", 300, 550, "Theme 1", 1},
        {"/client/anim/style03/", 300, 680, "Theme 3", 3},
        {"/client/anim/style04/", 330, 620, "Theme 4", 4},
        {"/client/anim/style05/", 427, 720, "Theme 5", 5},
        {"/client/anim/style06/", 400, 700, "Theme 6", 6},
        {"/client/anim/style07/", 320, 483, "Theme 7", 7},
        {"/client/anim/style08/", 320, 487, "Theme 8", 8},
        {"/client/anim/style09/", 400, 665, "Theme 9", 9},
        {"/client/anim/style6/", 400, 649, "Theme 10", 10},
        {"/client/anim/style5/", 400, 649, "Theme 11", 11},
        {"/client/anim/style3/", 410, 670, "Theme 12", 12},
        {"/client/anim/style13/", 400, 617, "Theme 13", 13},
        {"/client/anim/style14/", 400, 617, "Theme 14", 14},
        {"/client/anim/style15/", 400, 800, "Theme 15", 15},
        {"/client/anim/style16/", 400, 800, "Theme 16", 16},
        {"/client/anim/style17/", 400, 800, "Theme 17", 17},
        {"/client/anim/style18/", 400, 800, "Theme 18", 18},
        {"/client/anim/style19/", 400, 617, "Theme 19", 19},
        {"/client/anim/style4/", 400, 660, "Theme 20", 20},
        {"/client/anim/style2/", 400, 747, "Theme 21", 21},
        {"/client/anim/style02/", 2240, 900, "Theme 2", 2},
    };
    return themes;
}

const Theme* FindTheme(std::int64_t id) {
    // Iterates by reference, so the address returned is the table's own element and not a loop
    // copy's.
    for (const auto& t : AvailableThemes())
        if (t.Id == id) return &t;
    return nullptr;
}

}  // namespace obs
