/*
 * Turns samples scaled to output steps into integers within a range, adding noise from a table
 * and, for dither types other than 1, feeding each channel's past errors back through a filter so
 * that their spectrum is shaped. dithersetup must run first: it picks the filter row, sizes the
 * error histories and fills the noise table that quantizeat reads. quantize is quantizeat with the
 * noise counter shared by the channels moved on by one per sample. ditherreset rewinds histories
 * and counter but keeps the table; after ditherfree, dithersetup is needed again.
 */
#include "dither/dither.h"

#include <algorithm>
#include <cmath>

#include "base/rounding.h"

namespace varlo {

const char* const dithernames[5] = {
    "none",
    "no noise shaping",
    "triangular spectral shape",
    "ATH based noise shaping",
    "ATH based noise shaping(less amplitude)",
};
const char* const pdfnames[3] = {"rectangular", "triangular", "gaussian"};
const double pdfamps[3] = {0.7, 0.9, 0.18};

// A row number means the same filter here and in the three tables below, so they must stay in
// step. Rows 6 and 7 are second filters for the rates of rows 1 and 2.
const int shaperfreq[8] = {0, 48000, 44100, 37800, 32000, 22050, 48000, 44100};
const int shaperlen[8] = {1, 16, 20, 16, 16, 15, 16, 15};
const int shaperheadroom[8] = {8, 18, 27, 8, 8, 8, 10, 9};

// Feedback coefficients, the one for the newest error first. Shorter rows are padded with zeros,
// and shaperlen says how many are used.
const double shapertaps[8][21] = {
    {-1.0},
    {-2.87207293510437, 5.041323184967041, -6.244299411773682, 5.848398685455322,
     -3.706754207611084, 1.0495119094848633, 1.1830236911773682, -2.1126792430877686,
     1.9094531536102295, -0.9991308450698853, 0.17090806365013123, 0.32615602016448975,
     -0.39127644896507263, 0.2687646150588989, -0.0976761057972908, 0.023473845794796944},
    {-2.6773197650909424, 4.830892562866211, -6.570110321044922, 7.4572014808654785,
     -6.726327419281006, 4.848165035247803, -2.0412089824676514, -0.7006359100341797,
     2.95375657081604, -4.080038547515869, 4.184521675109863, -3.331181287765503,
     2.117992639541626, -0.879302978515625, 0.031759146600961685, 0.4238278865814209,
     -0.4788210391998291, 0.35490813851356506, -0.1749683916568756, 0.06090816855430603},
    {-1.6335992813110352, 2.261549234390259, -2.407702922821045, 2.634171724319458,
     -2.144036293029785, 1.8153258562088013, -1.0816224813461304, 0.703026533126831,
     -0.15991993248462677, -0.04154951870441437, 0.2941657602787018, -0.25183168053627014,
     0.27766478061676025, -0.15785403549671173, 0.10165894031524658, -0.016833892092108727},
    {-0.8290129899978638, 0.9892265796661377, -0.5982571244239807, 1.0028809309005737,
     -0.5993821620941162, 0.7950245141983032, -0.42723315954208374, 0.5449252724647522,
     -0.3079260587692261, 0.3687179982662201, -0.187920480966568, 0.2261127084493637,
     -0.10573341697454453, 0.11435490846633911, -0.0388006791472435, 0.040842197835445404},
    {-0.06522997468709946, 0.5498126149177551, 0.4027854800224304, 0.3178376853466034,
     0.2820179760456085, 0.16985194385051727, 0.15433363616466522, 0.12507140636444092,
     0.08903945237398148, 0.06441012024879456, 0.04714600369334221, 0.03280523791909218,
     0.028495194390416145, 0.011695005930960178, 0.011831838637590408},
    {-2.3925774097442627, 3.4350297451019287, -3.185370922088623, 1.8117271661758423,
     0.2012477070093155, -1.4759907722473145, 1.7210904359817505, -0.9774670004844666,
     0.13790138065814972, 0.38185903429985046, -0.27421241998672485, -0.06658421456813812,
     0.35223302245140076, -0.37672343850135803, 0.23964276909828186, -0.06867482513189316},
    {-2.0833916664123535, 3.0418450832366943, -3.204789876937866, 2.757192611694336,
     -1.4978630542755127, 0.34275946021080017, 0.7173374891281128, -1.073705792427063,
     1.0225815773010254, -0.5664999485015869, 0.20968692004680634, 0.06537853181362152,
     -0.10322438180446625, 0.06744202226400375, 0.00495197344571352},
};

std::string shapingwarning(int dfrq) {
    return "Warning: ATH based noise shaping for destination frequency " + std::to_string(dfrq) +
           "Hz is not available, using triangular dither\n";
}

int dithersetup(DitherState& d, int dfrq, int nch, int min, int max, int dither, int pdf, double amp) {
    // The search stops at row 5 because rows 6 and 7 repeat earlier rates. A miss leaves row at 6,
    // a valid index for the wrong filter, so found must be tested before row is used.
    int row = 1;
    while (row <= 5 && shaperfreq[row] != dfrq) ++row;
    const bool found = row <= 5;
    d.fellback = (dither == 3 || dither == 4) && !found;
    if (dither == 2 || !found) row = 0;
    // At 44100 Hz type 4 moves from row 2 to row 7: 15 taps instead of 20, headroom 9 instead of
    // 27. At 37800, 32000 and 22050 Hz it shares the filter of type 3.
    if (dither == 4 && (row == 1 || row == 2)) row += 5;

    d.shaperrow = row;
    d.order = shaperlen[row];
    d.nch = nch;
    // Two copies of the ring rounded up to a multiple of 8 doubles, plus 8 spare: order 16 gives
    // 32 + 8 = 40, order 1 gives 8 + 8 = 16.
    d.histstride = (2 * d.order + 7) / 8 * 8 + 8;
    d.errhist.assign(size_t(nch) * size_t(d.histstride), 0.0);
    d.histpos.assign(size_t(nch) * DitherState::posstride, 0);
    d.min = min;
    d.max = max;
    d.noise.assign(noiselen, 0.0f);

    // Every noise value is picked from a shuffle table of 97 draws: one draw
    // chooses the slot, the next refills it.
    NoiseGenerator gen;
    int shuffle[97];
    for (int& s : shuffle) s = gen.draw();
    auto pick = [&]() {
        // The slot is drawn before the refill; swapping the two draws would change the table and
        // with it the output.
        int j = gen.draw() % 97;
        int v = shuffle[j];
        shuffle[j] = gen.draw();
        return v;
    };

    float* noise = d.noise.data();
    switch (pdf) {
        case 0:
            for (int i = 0; i < noiselen; ++i) noise[i] = float((pick() / 32767.0 - 0.5) * amp);
            break;
        case 1:
            for (int i = 0; i < noiselen; ++i) {
                // Two statements fix which pick comes first; within one expression the compiler
                // could call them in either order and flip the sign of the noise.
                double first = pick() / 32767.0;
                double second = pick() / 32767.0;
                noise[i] = float((first - second) * amp);
            }
            break;
        case 2:
            // The Box-Muller transform yields two values per pass, which fits because noiselen is
            // even.
            for (int i = 0; i < noiselen; i += 2) {
                double u1 = pick() / 32767.0;
                // A pick of 32767 would lead to log(0) and an infinite radius; 0.0 gives radius 0
                // instead.
                if (u1 == 1.0) u1 = 0.0;
                double r = std::sqrt(-2.0 * std::log(1.0 - u1));
                double u2 = pick() / 32767.0;
                double theta = 6.283185307179586 * u2;
                noise[i] = float((amp * r) * std::cos(theta));
                noise[i + 1] = float((amp * r) * std::sin(theta));
            }
            break;
        default:
            break;
    }
    d.noisepos = 0;
    // Type 1 uses no feedback, so the row found above has no bearing on its headroom.
    return dither == 0 || dither == 1 ? 1 : shaperheadroom[row];
}

void ditherreset(DitherState& d) {
    std::fill(d.errhist.begin(), d.errhist.end(), 0.0);
    std::fill(d.histpos.begin(), d.histpos.end(), 0);
    d.noisepos = 0;
}

uint64_t ditherbytes(int nch) {
    // No shaper is longer than a row of its taps: the history stride of that.
    const uint64_t order = sizeof shapertaps[0] / sizeof shapertaps[0][0];
    // With 21 taps the stride is 56 doubles.
    const uint64_t stride = (2 * order + 7) / 8 * 8 + 8;
    return uint64_t(nch) * (stride * sizeof(double) + DitherState::posstride * sizeof(int)) +
           noiselen * sizeof(float);
}

void ditherfree(DitherState& d) {
    // Swapping with an empty temporary releases the storage, which clear() would keep as capacity.
    std::vector<double>().swap(d.errhist);
    std::vector<int>().swap(d.histpos);
    std::vector<float>().swap(d.noise);
    d.order = 0;
    d.nch = 0;
}

int quantize(DitherState& d, double x, double& peak, uint64_t& clipped, int dither, int ch) {
    // Interleaved stereo starting at 0 gives channel ch of frame f the value 2 * f + ch, the
    // position to pass to quantizeat when channels are done apart.
    return quantizeat(d, x, peak, clipped, dither, ch, d.noisepos++);
}

int quantize(DitherState& d, double x, double& peak, int dither, int ch) {
    uint64_t clipped = 0;
    return quantize(d, x, peak, clipped, dither, ch);
}

int quantizeat(DitherState& d, double x, double& peak, uint64_t& clipped, int dither, int ch, uint32_t pos) {
    // The mask wraps the position and relies on noiselen being a power of two.
    const double nz = d.noise[pos & (noiselen - 1)];
    if (dither == 1) {
        double v = x + nz;
        if (v < d.min) {
            if (v / d.min > peak) peak = v / d.min;
            v = d.min;
            ++clipped;
        }
        if (v > d.max) {
            // The peak is only ever raised, so one variable can run through a whole conversion:
            // 32800 against a maximum of 32767 gives about 1.001.
            if (v / d.max > peak) peak = v / d.max;
            v = d.max;
            ++clipped;
        }
        return roundsample(v);
    }

    const int order = d.order;
    const double* taps = shapertaps[d.shaperrow];
    double* ring = d.errhist.data() + size_t(ch) * size_t(d.histstride);
    int& at = d.histpos[size_t(ch) * DitherState::posstride];
    const double* hist = ring + at;  // the newest error first
    double h = 0.0;
    for (int i = 0; i < order; ++i) h = taps[i] * hist[i] + h;
    const double e = x + h;
    const double v = nz + e;
    // The new error becomes the newest, the oldest drops out of the window.
    const int next = at == 0 ? order - 1 : at - 1;
    auto push = [&](double err) {
        // Both copies are written so that a window starting anywhere in the first is contiguous.
        // With order 16 and at 0, slots 15 and 31 are set and the next call reads 15 to 30.
        ring[next] = err;
        ring[next + order] = err;
        at = next;
    };
    auto limit = [](double err) { return err < -1.0 ? -1.0 : err > 1.0 ? 1.0 : err; };
    if (v < d.min) {
        if (v / d.min > peak) peak = v / d.min;
        // Clipping can leave an error of many steps; held to one step, it cannot swing the
        // following samples through the taps.
        push(limit(d.min - e));
        ++clipped;
        return d.min;
    }
    if (v > d.max) {
        if (v / d.max > peak) peak = v / d.max;
        push(limit(d.max - e));
        ++clipped;
        return d.max;
    }
    int q = roundsample(v);
    // Measured against e, before the noise was added, so the noise is shaped along with the
    // rounding error. In row 0, e = 0.3 coded as 0 stores -0.3, and the tap of -1 adds 0.3 to the
    // next sample.
    push(q - e);
    return q;
}

}  // namespace varlo
