/*
 * Builds the key-to-field records that the record reader uses to fill the grid, time and output
 * tables shared by several solvers, marking each key required or defaulted. Each toml_record()
 * keeps its record in a function-local static, so the record is built on the first call and the
 * same reference is returned after that. default_solidification_output supplies the value used
 * when an entry has no output table at all.
 */
#include "core/config_records.hpp"

namespace tessalume::core {

const Record<GridParamsSpacing>& GridParamsSpacing::toml_record() {
    using G = GridParamsSpacing;
    // A function-local static is initialised only once, even when the first calls arrive
    // concurrently, so every caller reads one shared record.
    static const Record<G> r = Record<G>("GridParams")
                                   .required("nx", &G::nx)
                                   .required("ny", &G::ny)
                                   .required("nz", &G::nz)
                                   .required("dx", &G::dx)
                                   .required("dy", &G::dy)
                                   .required("dz", &G::dz);
    return r;
}

const Record<GridParamsExtent>& GridParamsExtent::toml_record() {
    using G = GridParamsExtent;
    static const Record<G> r = Record<G>("GridParams")
                                   .required("nx", &G::nx)
                                   .required("ny", &G::ny)
                                   .defaulted("nz", &G::nz, std::uint64_t{1})
                                   .required("Lx", &G::Lx)
                                   .required("Ly", &G::Ly)
                                   .defaulted("Lz", &G::Lz, 1.0);
    return r;
}

const Record<TimeParams>& TimeParams::toml_record() {
    static const Record<TimeParams> r =
        Record<TimeParams>("TimeParams").required("dt", &TimeParams::dt).required("num_steps", &TimeParams::num_steps);
    return r;
}

const Record<SolidificationGridParams>& SolidificationGridParams::toml_record() {
    using G = SolidificationGridParams;
    // Three records here all use the table name GridParams; they differ only in which keys they
    // take and which of those are required.
    static const Record<G> r = Record<G>("GridParams")
                                   .required("nx", &G::nx)
                                   .required("ny", &G::ny)
                                   .required("Lx", &G::Lx)
                                   .defaulted("Ly", &G::Ly, std::numeric_limits<double>::quiet_NaN());
    return r;
}

const Record<SolidificationOutputParams>& SolidificationOutputParams::toml_record() {
    using O = SolidificationOutputParams;
    static const Record<O> r = Record<O>("OutputParams")
                                   .defaulted("directory", &O::directory, std::string(kSolidificationOutputDirectory))
                                   .defaulted("prefix", &O::prefix, std::string("output"))
                                   .defaulted("interval", &O::interval, std::uint64_t{10000})
                                   .defaulted("stats_interval", &O::stats_interval, std::uint64_t{0});
    return r;
}

SolidificationOutputParams default_solidification_output() {
    SolidificationOutputParams o;
    // Starts from the member defaults, which match the table defaults, and changes only
    // stats_interval; if the table defaults change, this function must change with them.
    o.stats_interval = 10000;
    return o;
}

}  // namespace tessalume::core
