#include "engine/aiding/almanac_builtin.h"

// clang-format off
const AlmanacData VlAlmDefined[VL_AIDING_SLOT_COUNT] = {
    {.prn = 1, .health = 0, .week = 1817, .toa = 144, .e = 7651, .deltaI = 3081, .m0 = -4249741, .sqrtA = 10554590, .omega0 = 4548426, .omegaDot = -703, .omega = 1193037, .af0 = -13, .af1 = 0},  // slot 0
    {.prn = 1, .health = 0, .week = 1817, .toa = 144, .e = 7651, .deltaI = 3081, .m0 = -4249741, .sqrtA = 10554590, .omega0 = 4548426, .omegaDot = -703, .omega = 1193037, .af0 = -13, .af1 = 0},  // slot 1
    {.prn = 2, .health = 0, .week = 1817, .toa = 144, .e = 29137, .deltaI = -492, .m0 = -2312887, .sqrtA = 10554653, .omega0 = 4459686, .omegaDot = -721, .omega = -6333348, .af0 = 555, .af1 = 1},  // slot 2
    {.prn = 3, .health = 255, .week = 1818, .toa = 15, .e = 460, .deltaI = 2898, .m0 = 8193620, .sqrtA = 10610226, .omega0 = 7325224, .omegaDot = -659, .omega = -1019297, .af0 = 0, .af1 = 0},  // slot 3
    {.prn = 4, .health = 0, .week = 1817, .toa = 144, .e = 23608, .deltaI = -657, .m0 = -5092398, .sqrtA = 10551143, .omega0 = 4501277, .omegaDot = -726, .omega = 2920104, .af0 = -3, .af1 = 0},  // slot 4
    {.prn = 5, .health = 0, .week = 1817, .toa = 144, .e = 8303, .deltaI = 766, .m0 = 3914342, .sqrtA = 10554692, .omega0 = 7315278, .omegaDot = -697, .omega = 1031367, .af0 = -336, .af1 = 1},  // slot 5
    {.prn = 6, .health = 0, .week = 1817, .toa = 144, .e = 1237, .deltaI = 3068, .m0 = 3881556, .sqrtA = 10554512, .omega0 = 4525579, .omegaDot = -702, .omega = 5805621, .af0 = 8, .af1 = 1},  // slot 6
    {.prn = 7, .health = 0, .week = 1817, .toa = 144, .e = 16803, .deltaI = 4899, .m0 = -5618068, .sqrtA = 10554482, .omega0 = -3789986, .omegaDot = -718, .omega = -7361643, .af0 = 431, .af1 = 1},  // slot 7
    {.prn = 8, .health = 25, .week = 1818, .toa = 15, .e = 30460, .deltaI = 8998, .m0 = 4197336, .sqrtA = 10551581, .omega0 = -171137, .omegaDot = -665, .omega = -7271129, .af0 = 16, .af1 = 0},  // slot 8
    {.prn = 9, .health = 0, .week = 1817, .toa = 144, .e = 560, .deltaI = 2831, .m0 = -2153590, .sqrtA = 10554721, .omega0 = -6661048, .omegaDot = -681, .omega = -7964063, .af0 = -3, .af1 = -2},  // slot 9
    {.prn = 10, .health = 0, .week = 1817, .toa = 144, .e = 29902, .deltaI = -100, .m0 = 4653069, .sqrtA = 10554522, .omega0 = 7358761, .omegaDot = -698, .omega = 2398125, .af0 = -156, .af1 = 0},  // slot 10
    {.prn = 11, .health = 0, .week = 1817, .toa = 144, .e = 32800, .deltaI = -8550, .m0 = -5356433, .sqrtA = 10554649, .omega0 = 3650449, .omegaDot = -759, .omega = 3623440, .af0 = -561, .af1 = -1},  // slot 11
    {.prn = 12, .health = 0, .week = 1817, .toa = 144, .e = 10445, .deltaI = 7754, .m0 = -6685337, .sqrtA = 10554873, .omega0 = -944583, .omegaDot = -674, .omega = 1339704, .af0 = 257, .af1 = 1},  // slot 12
    {.prn = 13, .health = 0, .week = 1817, .toa = 144, .e = 12342, .deltaI = 5629, .m0 = -1399693, .sqrtA = 10559218, .omega0 = -6362332, .omegaDot = -670, .omega = 5939081, .af0 = -62, .af1 = -1},  // slot 13
    {.prn = 14, .health = 0, .week = 1817, .toa = 144, .e = 16471, .deltaI = 4384, .m0 = 1407938, .sqrtA = 10554788, .omega0 = -6450835, .omegaDot = -676, .omega = -5257209, .af0 = 123, .af1 = -1},  // slot 14
    {.prn = 15, .health = 0, .week = 1817, .toa = 144, .e = 14248, .deltaI = -1175, .m0 = -327779, .sqrtA = 10554881, .omega0 = -6764492, .omegaDot = -697, .omega = 810404, .af0 = -224, .af1 = -1},  // slot 15
    {.prn = 16, .health = 0, .week = 1817, .toa = 144, .e = 16196, .deltaI = 7851, .m0 = 4311754, .sqrtA = 10554679, .omega0 = -894887, .omegaDot = -673, .omega = 619457, .af0 = -191, .af1 = 1},  // slot 16
    {.prn = 17, .health = 0, .week = 1817, .toa = 144, .e = 20260, .deltaI = 4665, .m0 = 1891913, .sqrtA = 10554625, .omega0 = 1852495, .omegaDot = -663, .omega = -5571492, .af0 = -143, .af1 = -1},  // slot 17
    {.prn = 18, .health = 0, .week = 1817, .toa = 144, .e = 32484, .deltaI = -2812, .m0 = 5852607, .sqrtA = 10554735, .omega0 = 7291712, .omegaDot = -712, .omega = -5354601, .af0 = 374, .af1 = 1},  // slot 18
    {.prn = 19, .health = 0, .week = 1817, .toa = 144, .e = 22402, .deltaI = 4172, .m0 = -403234, .sqrtA = 10554614, .omega0 = 1986690, .omegaDot = -667, .omega = 1366166, .af0 = -511, .af1 = 0},  // slot 19
    {.prn = 20, .health = 0, .week = 1817, .toa = 144, .e = 12993, .deltaI = -2635, .m0 = 7228883, .sqrtA = 10554642, .omega0 = 7150531, .omegaDot = -718, .omega = 3563058, .af0 = 267, .af1 = 1},  // slot 20
    {.prn = 21, .health = 0, .week = 1817, .toa = 144, .e = 45586, .deltaI = -1662, .m0 = -8363774, .sqrtA = 10554564, .omega0 = 4502717, .omegaDot = -726, .omega = -5287749, .af0 = -413, .af1 = -1},  // slot 21
    {.prn = 22, .health = 0, .week = 1817, .toa = 144, .e = 15335, .deltaI = -3181, .m0 = 4440215, .sqrtA = 10554687, .omega0 = 7295890, .omegaDot = -714, .omega = -5500534, .af0 = 299, .af1 = 1},  // slot 22
    {.prn = 23, .health = 0, .week = 1817, .toa = 144, .e = 20326, .deltaI = 1341, .m0 = -1580181, .sqrtA = 10554710, .omega0 = -6633202, .omegaDot = -688, .omega = -7264909, .af0 = -69, .af1 = -1},  // slot 23
    {.prn = 24, .health = 0, .week = 1817, .toa = 144, .e = 5164, .deltaI = 2110, .m0 = -3174860, .sqrtA = 10554665, .omega0 = -3890062, .omegaDot = -734, .omega = 550462, .af0 = -40, .af1 = 0},  // slot 24
    {.prn = 25, .health = 0, .week = 1817, .toa = 144, .e = 7913, .deltaI = 5851, .m0 = 8044636, .sqrtA = 10554833, .omega0 = -1062872, .omegaDot = -686, .omega = 1877118, .af0 = 16, .af1 = 0},  // slot 25
    {.prn = 26, .health = 0, .week = 1817, .toa = 144, .e = 44659, .deltaI = 5190, .m0 = -1590910, .sqrtA = 10554666, .omega0 = -6387579, .omegaDot = -673, .omega = 3464608, .af0 = -122, .af1 = -4},  // slot 26
    {.prn = 27, .health = 0, .week = 1817, .toa = 144, .e = 3303, .deltaI = 3806, .m0 = 1544058, .sqrtA = 10554650, .omega0 = 1728205, .omegaDot = -666, .omega = 784561, .af0 = 30, .af1 = 1},  // slot 27
    {.prn = 28, .health = 0, .week = 1817, .toa = 144, .e = 41005, .deltaI = 7613, .m0 = 3958850, .sqrtA = 10554661, .omega0 = -879961, .omegaDot = -671, .omega = -4545010, .af0 = 416, .af1 = 1},  // slot 28
    {.prn = 29, .health = 0, .week = 1817, .toa = 144, .e = 2368, .deltaI = 4793, .m0 = -7677353, .sqrtA = 10554497, .omega0 = 1877046, .omegaDot = -666, .omega = -2227471, .af0 = 600, .af1 = 1},  // slot 29
    {.prn = 30, .health = 0, .week = 1817, .toa = 144, .e = 2163, .deltaI = 2506, .m0 = -6202995, .sqrtA = 10554546, .omega0 = -3650665, .omegaDot = -732, .omega = -8185686, .af0 = -83, .af1 = -1},  // slot 30
    {.prn = 31, .health = 0, .week = 1817, .toa = 144, .e = 17171, .deltaI = 5718, .m0 = -5714653, .sqrtA = 10554598, .omega0 = -3771617, .omegaDot = -714, .omega = -1658217, .af0 = 345, .af1 = 0},  // slot 31
    {.prn = 32, .health = 0, .week = 1817, .toa = 144, .e = 23943, .deltaI = 857, .m0 = -4366987, .sqrtA = 10554508, .omega0 = 7552429, .omegaDot = -691, .omega = -108401, .af0 = -313, .af1 = 2},  // slot 32
};
// clang-format on
