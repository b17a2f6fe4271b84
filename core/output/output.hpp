// The output layer: everything a solver writes goes through here.
//
//   - one run per directory: DirectoryLock::acquire takes an exclusive advisory lock on the output
//     directory for the run; a second run into it fails at once with "Output directory '{dir}' is
//     in use by another run";
//   - emptying: empty_own_files removes only the solver's own names (regular files and links, the
//     link itself) and leftover temporary files; other files and directories stay;
//   - whole or absent: every file is written under a temporary name in the same directory, created
//     exclusively without following links, and renamed over its final name when complete;
//   - CSV rows are appended one whole row per write(), only into a file the run made itself: an
//     earlier run's file (or a link planted under the name) is read, never written, and its rows and
//     the new one go whole-or-absent into the run's own file; a run's first row into a file that
//     already holds rows logs one warning;
//   - VTK ImageData snapshots are formatted in parallel chunks on the worker pool, same bytes for
//     any number of workers.
//
// How a solver uses it (names of a snapshot "{prefix}_{step:06}.vti" and "{prefix}_statistics.csv"):
//
//   namespace out = tessalume::core::output;
//
//   Result<> MySolver::run_mut(const ProgressReporter& reporter) {
//       // 1. Lock first (creates the directory), and keep the lock until the run returns.
//       auto lock = out::DirectoryLock::acquire(p.output.directory);
//       if (!lock) return std::unexpected(lock.error().to_error());
//       // 2. Empty the solver's own files of an earlier run.
//       const std::string prefix = p.output.prefix;
//       out::empty_own_files(p.output.directory, [&](std::string_view name) {
//           return name == prefix + "_statistics.csv" || name == prefix + "_summary.json" ||
//                  out::is_numbered_name(name, prefix + "_", ".vti");
//       });
//       ...
//   }
//
//   // 3. A snapshot: header, arrays, commit (nothing appears under the name before commit succeeds).
//   core::CoreResult<> MySolver::write_snapshot(std::uint64_t step) const {
//       out::VtkHeader h;
//       h.extent = out::vtk_extent(nx, ny, 1);
//       h.spacing = core::format_shortest(dx) + " " + core::format_shortest(dy) + " 1.0";
//       h.scalars = "eta, mu";
//       auto vtk = out::VtkImageWriter::create(out::join_path(dir, name), h);
//       if (!vtk) return std::unexpected(vtk.error());
//       vtk->begin_array("Float64", "eta");
//       vtk->shortest(eta, out::ValueLayout::rows(nx));      // nx values per line, each followed by ' '
//       vtk->end_array();
//       vtk->begin_array("Int32", "phase_indicator");
//       vtk->values(n, out::ValueLayout::rows(nx), 1, [&](char* o, std::size_t i) {
//           *o++ = eta[i] > 0.5 ? '1' : '0';
//           return o;
//       });
//       vtk->end_array();
//       return vtk->commit();
//   }
//
//   // 4. A statistics row: the header goes in with the first row; the row's own line feed included.
//   out::append_csv_row(out::join_path(dir, prefix + "_statistics.csv"), "# step,time,avg\n", row + "\n");
//
//   // 5. A summary or status file, whole or absent.
//   out::write_file(out::join_path(dir, prefix + "_summary.json"), core::to_json_pretty(summary));
//
//   // A file streamed piece by piece (a profile CSV of a 1-D run), whole or absent:
//   auto f = out::AtomicFile::create(path);
//   if (!f) return std::unexpected(f.error());
//   f->write("# x,eta\n");
//   for (...) f->write(row);                             // buffered; the first failure is kept
//   return f->commit();
#pragma once

#include "core/output/files.hpp"
#include "core/output/vtk.hpp"
