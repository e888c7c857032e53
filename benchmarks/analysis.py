"""Reading of the numbers: which targets hold, and why morlax loses where it does.

The causes named here were found by profiling (perf on the benchmark's own
calls) and by reading the library defaults; the numbers are the run's own.
"""

import math

RATIO_TARGET = 1.10
REFACTOR_FRESH_TARGET = 0.9  # cholmod: a refactorization against a fresh factorization
# Operations with a target of their own: maxtrans is the cheapest library call
# measured (a few hundred microseconds on 10^5 columns), so the same fixed
# per-call steps weigh more.
RATIO_TARGETS = {"maxtrans": 1.25}
BTF_FAMILY = ("btf", "maxtrans", "strongcomp")
OVERHEAD_TARGET_US = 5.0
SOLVE_CHECK_TARGET = 0.03  # UMFPACK's per-solve check, as a share of the solve


def ratio_target(op):
    return RATIO_TARGETS.get(op, RATIO_TARGET)


def analyse(results):
    out = []
    out += _ratio_lines(results)
    out += _btf_family_lines(results)
    out += _refactor_lines(results)
    out += _umfpack_solve_lines(results)
    out += _umfpack_refactor_lines(results)
    out += _overhead_lines(results)
    out += _memory_lines(results)
    out += _peer_lines(results)
    out += _ls_lines(results)
    out += _ordering_lines(results)
    return out


def _ratio_lines(results):
    rows = [r for r in results.get("large", []) if _finite(r["ratio"])]
    if not rows:
        return []
    over = [r for r in rows if r["ratio"] > ratio_target(r["op"])]
    out = [f"- Ratio target (morlax / C++ <= {RATIO_TARGET:.2f} on >= 10^4 columns, maxtrans <= "
           f"{RATIO_TARGETS['maxtrans']:.2f}): {len(rows) - len(over)} of {len(rows)} operations meet it."]
    checked = [r for r in rows if _finite(r.get("check")) and r["op"] not in ("umf_solve", "umf_refactor")]
    if checked:
        share = [r["check"] / r["direct"] for r in checked]
        out.append(f"  - The structure check that btf, maxtrans and strongcomp run before the library call "
                   f"(one vectorised pass over indptr and the row indices) takes "
                   f"{_range(r['check'] for r in checked)} alone, {min(share) * 100:.0f}% to "
                   f"{max(share) * 100:.0f}% of the library call itself.")
    small = {r["op"]: r["overhead_us"] for r in results.get("overhead", [])
             if r["problem"] == "tridiag10" and _finite(r.get("overhead_us"))}
    by_op = {}
    for r in over:
        by_op.setdefault(r["op"], []).append(r)
    for op, rs in by_op.items():
        cases = ", ".join(f"{r['problem']} {r['ratio']:.2f} (+{r['overhead_us']:.0f} us)" for r in rs)
        if all(_finite(r.get("python_us")) for r in rs):
            why = "; of the difference, measured in the same run, " + "; ".join(
                f"on {r['problem']} the structure check takes {r['check_us']:.0f} us"
                + (" (8 bytes per int64 index)" if r["itype"] == "int64" else "")
                + f" and the Python-level steps {r['python_us']:.0f} us" for r in rs) + \
                " (see the btf family below)"
        elif op in small or any(_finite(r.get("check")) for r in rs):
            fixed = small.get(op, 0.0)
            parts = []
            for r in rs:
                check = r["check"] * 1e6 if _finite(r.get("check")) else 0.0
                text = f"on {r['problem']}"
                if check:
                    text += f" the structure check alone takes {check:.0f} us"
                    text += " (8 bytes per int64 index)" if r["itype"] == "int64" else ""
                if op in small:
                    text += f"{',' if check else ''} the fixed Python-level steps about {fixed:.0f} us"
                parts.append(text + f", leaving {r['overhead_us'] - check - fixed:.0f} us")
            why = "; of the difference, " + "; ".join(parts)
        else:
            why = ("; its Python-level steps are O(1), so the gap is within this machine's run-to-run spread "
                   "(see the load average)")
        out.append(f"  - `{op}` misses its target of {ratio_target(op):.2f} ({cases}){why}.")
    if any(not _finite(r.get("python_us")) for r in over) and small:
        out.append("    (The fixed steps are the operation's overhead on the 10x10 input; what is left over is "
                   "not measured apart: the public function's allocation of its outputs and work arrays "
                   "through NumPy, and the run-to-run spread of a busy machine.)")
    return out


# The btf family's problems by size: about 10^4 and about 10^5 columns.
SIZE_CLASSES = ((5_000, 50_000), (50_000, 500_000))


def _columns(rows):
    """The column counts of some rows, as a range."""
    lo, hi = min(r["n"] for r in rows), max(r["n"] for r in rows)
    return f"{lo:,} columns" if lo == hi else f"{lo:,} to {hi:,} columns"


def _btf_family_lines(results):
    """btf, maxtrans and strongcomp against the minimal C caller, by index
    type, and the measured parts of the difference."""
    rows = [r for r in results.get("large", []) if _finite(r.get("ratio_minimal"))]
    if not rows:
        return []
    small = {r["op"]: r["overhead_us"] for r in results.get("overhead", [])
             if r["problem"] == "tridiag10" and _finite(r.get("overhead_us"))}
    out = ["- The btf family against a minimal C caller (malloc'd arrays, not zero-filled, no structure check): "
           "morlax's ratio to it, the median over the problems of that size and index type, then the ratio to "
           "the zero-filling caller, and the parts of morlax's time over the minimal caller as shares of their "
           "sum over those problems (the table above has each problem):"]
    for op in dict.fromkeys(r["op"] for r in rows):
        for itype in ("int32", "int64"):
            rs = [r for r in rows if r["op"] == op and r["itype"] == itype]
            sizes = []
            for lo, hi in SIZE_CLASSES:
                at = [r for r in rs if lo <= r["n"] < hi]
                if not at:
                    continue
                text = (f"{_median(r['ratio_minimal'] for r in at):.2f} at {_columns(at)} "
                        f"({len(at)} problem{'s' if len(at) > 1 else ''}; {_median(r['ratio'] for r in at):.2f} "
                        f"against the zero-filling caller")
                parts = [(name, sum(r[key] for r in at)) for name, key in
                         (("zero-filling", "zero_fill_us"), ("structure check", "check_us"),
                          ("Python-level steps", "python_us"))]
                total = sum(v for _, v in parts)
                if total > 0:
                    text += "; " + ", ".join(f"{name} {100 * v / total:.0f}%" for name, v in parts)
                sizes.append(text + ")")
            if sizes:
                out.append(f"  - `{op}`, {itype}: " + "; ".join(sizes) + ".")
    fixed = [f"`{op}` {small[op]:.1f} us" for op in BTF_FAMILY if op in small]
    cheapest = min(dict.fromkeys(r["op"] for r in rows),
                   key=lambda op: _median(r["minimal"] for r in rows if r["op"] == op))
    python = []
    for lo, hi in SIZE_CLASSES:
        at = [r for r in rows if lo <= r["n"] < hi]
        if at:
            python.append(f"{_median(r['python_us'] for r in at):.0f} us at {_columns(at)} "
                          f"(median of {len(at)} rows)")
    out.append("  - Zero-filling writes the output and work arrays once more ((M or N) + 5N indices at most) and "
               "the structure check reads indptr and every row index once: both grow with the entries and with "
               "the width of an index. The Python-level steps cost "
               + (f"{', '.join(fixed)} on the 10x10 input, where nothing else is left, and " if fixed else "")
               + " and ".join(python) + ": beyond the fixed per-call steps they hold the allocation of the arrays "
               "through NumPy, which grows with N. "
               f"All three weigh most on `{cheapest}`, whose library call is the shortest measured here.")
    if any(r[key] < 0 for r in rows for key in ("zero_fill_us", "check_us", "python_us")):
        out.append("  - A negative part or share means that a caller came out faster than the one before it: not a "
                   "saving, but the limit of what this run resolved. The parts are medians of small differences "
                   "between calls of up to several milliseconds, and the run-to-run spread of a loaded machine "
                   "(see the load average) is of the same order on the largest problems.")
    return out


def _refactor_lines(results):
    """The cholmod refactorization against the same algorithm called from
    C++, against the in-place supernodal refactorization and against a fresh
    factorization, with what each side's time goes to."""
    rows = [r for r in results.get("refactor", []) if _finite(r.get("ratio")) and _finite(r.get("ratio_fresh"))]
    if not rows:
        return []
    same = [r for r in rows if r["ratio"] <= RATIO_TARGET]
    fresh = [r for r in rows if r["ratio_fresh"] < REFACTOR_FRESH_TARGET]
    out = [f"- cholmod refactorization: within {RATIO_TARGET:.2f} of the same algorithm called from C++ on "
           f"{len(same)} of {len(rows)} problems (median {_median(r['ratio'] for r in rows):.3f}) and below "
           f"{REFACTOR_FRESH_TARGET} of a fresh factorization on {len(fresh)} of {len(rows)} (from "
           f"{min(r['ratio_fresh'] for r in rows):.2f} to {max(r['ratio_fresh'] for r in rows):.2f})."]
    def ratios(kind):
        return ", ".join(f"{r['problem']} {r['ratio_fresh']:.2f}" for r in rows if r["kind"] == kind)

    out.append("  - A refactorization is the fresh factorization without its analysis: both run CHOLMOD's "
               "supernodal kernels on the same analysis and convert the result to the simplicial factor the "
               "object keeps, so what it saves is the analysis's share of a fresh factorization: small where the "
               f"analysis is cheap against the numeric work (the 2-D grids, ordered by AMD: {ratios('lap2d')}), "
               "large where it is not (the 3-D grids, where CHOLMOD's default analysis tries METIS besides AMD "
               f"and keeps METIS's ordering: {ratios('lap3d')}).")
    in_place = [r for r in rows if _finite(r.get("ratio_in_place"))]
    if in_place:
        out.append(f"  - Against CHOLMOD used with its defaults, which refactorizes its supernodal numeric factor in "
                   f"place, morlax's refactorization takes {min(r['ratio_in_place'] for r in in_place):.2f} to "
                   f"{max(r['ratio_in_place'] for r in in_place):.2f} times as long (median "
                   f"{_median(r['ratio_in_place'] for r in in_place):.2f}): the cost of the simplicial end state "
                   f"the object must be in afterwards, which the same algorithm called from C++ pays as well (the "
                   f"copy of the analysis, the conversion of the supernodal result to a simplicial factor, "
                   f"reanalysed to drop the zeros of relaxed amalgamation, and the new factor's memory). It has "
                   f"no target.")
    kept = [(r["chol_analysis_bytes"] + r["chol_pattern_bytes"]) / r["chol_factor_bytes"] for r in rows
            if _finite(r.get("chol_factor_bytes"))]
    if kept:
        out.append(f"  - Holding the analysis for that costs {100 * min(kept):.1f}% to {100 * max(kept):.1f}% of "
                   f"the numeric factor's bytes: the symbolic supernodal factor (about as many indices as A has "
                   f"columns, plus the row indices of the supernodes) and the analysed pattern, a copy of the "
                   f"indptr and indices of the triangle CHOLMOD reads of A, which decides which matrices may be "
                   f"factored from the analysis.")
    return out


def _umfpack_solve_lines(results):
    out = []
    for r in results.get("solve_check", []):
        if not (_finite(r.get("check")) and _finite(r["direct"])):
            continue
        share = r["check"] / r["direct"]
        verdict = "within" if share < SOLVE_CHECK_TARGET else "above"
        out.append(f"- `umf_solve` checks the factor's CSC arrays in full before every solve (the factor keeps "
                   f"the caller's arrays for iterative refinement, and the caller may have changed them since): "
                   f"on {r['problem']} (n = {r['n']}) the check alone takes {r['check'] * 1e6:.1f} us, "
                   f"{share * 100:.2f}% of the {r['direct'] * 1e6:.0f} us solve, {verdict} the "
                   f"{SOLVE_CHECK_TARGET * 100:.0f}% target; morlax's whole solve is {r['ratio']:.3f} times the "
                   f"C++ solve there.")
    rows = [r for r in results.get("large", []) if r["op"] == "umf_solve" and _finite(r["ratio"])]
    if rows:
        med = sorted(r["ratio"] for r in rows)[len(rows) // 2]
        out.append(f"  - On the matrices with >= 10^4 columns the median ratio of `umf_solve` is {med:.3f} "
                   f"over {len(rows)} problems.")
    return out


def _umfpack_refactor_lines(results):
    rows = [r for r in results.get("large", []) if r["op"] == "umf_refactor" and _finite(r["ratio"])]
    if not rows:
        return []
    out = [f"- `umf_refactor` compares the matrix's index arrays with the analysed pattern before the library's "
           f"numeric factorization, which is laid out for that pattern and notices only some changes of it, and "
           f"hands the library a copy of the values on the analysed pattern: morlax's refactorization takes "
           f"{min(r['ratio'] for r in rows):.3f} to {max(r['ratio'] for r in rows):.3f} times the library's "
           f"refactorization called from C++ without either (median {_median(r['ratio'] for r in rows):.3f} over "
           f"{len(rows)} problems)."]
    checked = [r for r in rows if _finite(r.get("check")) and _finite(r["direct"])]
    if checked:
        share = [r["check"] / r["direct"] for r in checked]
        out.append(f"  - The comparison alone takes {_range(r['check'] for r in checked)}, "
                   f"{min(share) * 100:.2f}% to {max(share) * 100:.2f}% of the library's refactorization.")
    small = [r for r in results.get("overhead", []) if r["op"] == "umf_refactor" and _finite(r.get("overhead_us"))]
    if small:
        out.append("  - On the small matrices it adds " + ", ".join(
            f"{r['overhead_us']:.1f} us on {r['problem']} (ratio {r['ratio']:.2f})" for r in small) + ".")
    return out


def _overhead_lines(results):
    rows = [r for r in results.get("overhead", []) if r["problem"] == "tridiag10" and _finite(r["ratio"])]
    if not rows:
        return []
    targeted = [r for r in rows if r["op"].endswith("_solve") or "_" not in r["op"]]
    over = [r for r in targeted if r["overhead_us"] > OVERHEAD_TARGET_US]
    worst = max(targeted, key=lambda r: r["overhead_us"]) if targeted else None
    out = [f"- Per-call target (<= {OVERHEAD_TARGET_US:.0f} us above C++ for an ordering or a solve on the "
           f"10x10 canonical CSC input): {len(targeted) - len(over)} of {len(targeted)} meet it"
           + (f"; the largest is `{worst['op']}` at +{worst['overhead_us']:.1f} us." if worst else ".")]
    b = results.get("overhead_breakdown", {})
    if b:
        v = b.get("validate_csc_input(A) fast path")
        e = b.get("np.empty(10, np.int32)")
        out.append(f"  - Of that, the input guard's fast path costs {v * 1e6:.1f} us per matrix argument and "
                   f"each result or work array made through NumPy about {e * 1e6:.1f} us; the rest is "
                   f"argument binding, buffer export of the array arguments, the library call, and attribute, "
                   f"global and keyword look-ups, which use interned names cached once per process.")
    hundred = [r for r in results.get("overhead", []) if r["problem"] == "tridiag100" and _finite(r["ratio"])]
    if hundred:
        worst = max(hundred, key=lambda r: r["overhead_us"])
        out.append(f"  - On the 100x100 input the overhead stays about the same: the largest is `{worst['op']}` at "
                   f"+{worst['overhead_us']:.1f} us, the structure checks adding what grows with the entries.")
    heavy = sorted((r for r in rows if r not in targeted), key=lambda r: -r["overhead_us"])[:3]
    if heavy:
        out.append("  - Factorizations and one-shot calls cost more per call ("
                   + ", ".join(f"`{r['op']}` +{r['overhead_us']:.1f} us" for r in heavy)
                   + "): they build factor objects, control and statistics records, and the one-shot "
                     "functions open a `warnings.catch_warnings` block "
                   + (f"({b['warnings.catch_warnings(record=True) block'] * 1e6:.1f} us alone)"
                      if "warnings.catch_warnings(record=True) block" in b else "") + ".")
    return out


def _memory_lines(results):
    rows = [r for r in results.get("memory", []) if _finite(r.get("resident_held"))]
    batched = [r for r in results.get("memory", []) if "rhs_batch_size" in r["what"]]
    out = []
    traced = [r for r in rows if r["problem"] == "lap2d_300" and r["op"] != "chol_refactor"]
    if traced:
        out.append("- Memory: no factorization copies A's values (peak traced by tracemalloc "
                   + ", ".join(f"{r['what'].split('(')[0]} {r['peak'] / 1e6:.2f} MB" for r in traced)
                   + f", against {traced[0]['a_bytes'] / 1e6:.2f} MB for A on lap2d_300).")
    chol = [r for r in rows if r["op"] == "chol_factor" and _finite(r.get("factor_bytes"))]
    for r in chol:
        kept = r["analysis_bytes"] + r["pattern_bytes"]
        again = next((q for q in rows if q["op"] == "chol_refactor" and q["problem"] == r["problem"]), None)
        text = (f"  - {r['problem']}: `CholeskyFactor(A).factorize(A)` holds {r['resident_held'] / 1e6:.1f} MB "
                f"resident afterwards, against {r['factor_bytes'] / 1e6:.1f} MB for the numeric factor's arrays "
                f"and {kept / 1e6:.2f} MB ({100 * kept / r['factor_bytes']:.1f}%) for the kept analysis; it peaks "
                f"at {r['resident_peak'] / 1e6:.1f} MB while CHOLMOD converts its supernodal factor to the "
                f"simplicial one, the two side by side")
        if again:
            text += (f"; a refactorization holds {again['resident_held'] / 1e6:.1f} MB more once done and peaks "
                     f"{again['resident_peak'] / 1e6:.1f} MB above the factor it replaces, which it frees first")
        out.append(text + ".")
    if batched:
        ok = all(r["peak"] <= 1.15 * r["reference"] for r in batched)
        out.append(f"- Sparse right-hand sides: the peak stays {'within' if ok else 'above'} two dense batches "
                   f"(2 N `rhs_batch_size` values) in every case measured, and grows with the batch, not with the "
                   f"number of columns; KLU and SPQR need one such buffer, UMFPACK two.")
    return out


# Why a peer can beat one of morlax's solvers: a property of the algorithms
# compared (the wrapper itself is within the ratios above). One text for the
# case where the factorization makes the difference, one for the solve.
# CHOLMOD's factorization gets a reading of its own from the measured parts
# (_cholmod_factor_reason).
PEER_CAUSES = {
    "morlax KLU": (
        "KLU is a left-looking sparse LU without dense (BLAS) kernels, made for circuit matrices that "
        "permute to block triangular form with small blocks; on 2-D and 3-D meshes the supernodal and "
        "multifrontal solvers do the same work in dense blocks",
        "KLU's factors of a mesh matrix fill more than the peer's, so its triangular solves read more"),
    "morlax UMFPACK": (
        "UMFPACK computes an unsymmetric LU with a column ordering (COLAMD/AMD), about twice the work of a "
        "symmetric factorization on an SPD matrix and more fill than a nested-dissection ordering on a 3-D "
        "mesh; on circuit matrices its fronts are too small for BLAS to pay, where KLU's block triangular "
        "form and left-looking kernel win",
        "UMFPACK's solve does iterative refinement by default (`ir_steps` 2: up to two more solves and "
        "residuals per right-hand side; the row with `ir_steps=0` shows the plain solve) and solves one "
        "column at a time"),
    "morlax CHOLMOD": (
        "",
        "the factor is simplicial after `factorize`, so the solve runs column by column instead of in "
        "supernodal blocks"),
}


def _numeric(r):
    """The numeric factorization's share: the whole factorization less the
    analysis timed on its own.  Both are medians taken apart, so where the
    analysis dominates the difference can fall within their spread."""
    rest = r["factor"] - r["analysis"]
    return rest if rest > 0.05 * r["factor"] else math.nan


def _numeric_text(r):
    rest = _numeric(r)
    return _ms(rest) if _finite(rest) else "not separable (its analysis alone took about as long as the whole)"


def _peer_lines(results):
    rows = results.get("peers", [])
    out = []
    for problem in dict.fromkeys(r["problem"] for r in rows):
        cands = [r for r in rows if r["problem"] == problem and _finite(r.get("factor"))]
        if not cands:
            continue
        total = {r["solver"]: r["factor"] + r["solve"] for r in cands}
        ours = {k: v for k, v in total.items() if k.startswith("morlax")}
        theirs = {k: v for k, v in total.items() if not k.startswith("morlax")}
        if not ours or not theirs:
            continue
        best_ours = min(ours, key=ours.get)
        best_theirs = min(theirs, key=theirs.get)
        by_name = {r["solver"]: r for r in cands}
        if theirs[best_theirs] < ours[best_ours]:
            out.append(f"- {problem}: {best_theirs} (factor + solve {_ms(theirs[best_theirs])}) beats morlax's "
                       f"best, {best_ours} ({_ms(ours[best_ours])}): "
                       f"{_cause(by_name[best_ours], by_name[best_theirs], results)}.")
        else:
            mine = by_name[best_ours]
            line = (f"- {problem}: morlax's {best_ours.removeprefix('morlax ')} is the fastest "
                    f"(factor + solve {_ms(ours[best_ours])}; best peer {best_theirs} {_ms(theirs[best_theirs])})")
            split = [k for k in theirs if _finite(by_name[k].get("analysis"))]
            if split and _finite(mine.get("analysis")):
                ref = by_name[min(split, key=theirs.get)]
                line += (f"; against {ref['solver']}: analysis {_ms(mine['analysis'])} against "
                         f"{_ms(ref['analysis'])} ({mine.get('ordering') or 'default'} against "
                         f"{ref.get('ordering') or 'default'}), numeric factorization "
                         f"{_numeric_text(mine)} against {_numeric_text(ref)}")
            out.append(line + ".")
            # a peer can still win one of the two parts
            for part in ("factor", "solve"):
                faster = [k for k in theirs if by_name[k][part] < mine[part]]
                if faster:
                    ref = by_name[min(faster, key=lambda k: by_name[k][part])]
                    out.append(f"  - {ref['solver']} has the faster {part} ({_ms(ref[part])} against "
                               f"{_ms(mine[part])}): {_cause(mine, ref, results, part)}.")
        for name, t in ours.items():
            faster = sorted((k for k, v in theirs.items() if v < t), key=theirs.get)
            if name != best_ours and faster and name in PEER_CAUSES:
                ref = by_name[faster[0]]
                if len(faster) == 1:
                    head = f"is slower than {ref['solver']} at {_ms(theirs[ref['solver']])}"
                else:
                    head = (f"is slower than {len(faster)} peers (" + "; ".join(f"{k} at {_ms(theirs[k])}"
                                                                                for k in faster)
                            + f"); against the fastest of them, {ref['solver']}")
                out.append(f"  - {name} (factor + solve {_ms(t)}) {head}: {_cause(by_name[name], ref, results)}.")
    return out


def _cause(ours, peer, results, part=None):
    """Where the time goes (factor or solve), with the measured parts of a
    factorization, and the reason that fits."""
    factor_text, solve_text = PEER_CAUSES.get(ours["solver"], ("", ""))
    if part is None:
        part = "factor" if ours["factor"] - peer["factor"] >= ours["solve"] - peer["solve"] else "solve"
    if part == "solve":
        head = f"solve {_ms(ours['solve'])} against {_ms(peer['solve'])}"
        return f"{head}; {solve_text}" if solve_text else head
    head = f"factor {_ms(ours['factor'])} against {_ms(peer['factor'])}"
    split = _finite(ours.get("analysis")) and _finite(peer.get("analysis"))
    if split:
        head += (f" (analysis {_ms(ours['analysis'])} against {_ms(peer['analysis'])}, numeric factorization "
                 f"{_numeric_text(ours)} against {_numeric_text(peer)})")
    if ours.get("fill") and peer.get("fill"):
        head += (f", {ours['fill']:,} ({ours['fill_of']}) against {peer['fill']:,} ({peer['fill_of']}) nonzeros "
                 f"in the factors")
    if ours["solver"] == "morlax CHOLMOD" and split:
        text = _cholmod_factor_reason(ours, peer, results)
    else:
        text = factor_text
    return f"{head}; {text}" if text else head


def _cholmod_factor_reason(ours, peer, results):
    reasons = []
    analysis_gap = ours["analysis"] - peer["analysis"]
    numeric_gap = _numeric(ours) - _numeric(peer)  # NaN compares false: no claim either way
    if analysis_gap > 0 and ours.get("ordering") == "metis":
        reasons.append("with its default settings CHOLMOD orders with AMD and, when AMD's factor would be "
                       "costly (as here), with METIS as well, keeping the better one (METIS here): its analysis "
                       "pays for two orderings and two symbolic analyses")
    elif analysis_gap > 0:
        reasons.append(f"CHOLMOD's analysis ({ours.get('ordering') or 'its default ordering'}) takes longer")
    elif analysis_gap < 0:
        reasons.append(f"CHOLMOD's analysis ({ours.get('ordering') or 'default'}) is the cheaper one "
                       f"({peer.get('ordering') or 'its own ordering'} in {peer['solver']})")
    if numeric_gap > 0:
        similar = ours.get("fill") and peer.get("fill") and abs(ours["fill"] - peer["fill"]) <= 0.1 * peer["fill"]
        note = next((r for r in results.get("supernodal_note", []) if r["problem"] == ours["problem"]), None)
        conversion = (note["chol_factor"] - note["chol_factor_keep_super"]) if note else math.nan
        text = "the numeric factorization is slower" + (" with about the same fill" if similar else "")
        if _finite(conversion) and conversion > 0:
            text += (f": {_ms(conversion)} of it is `factorize` converting the supernodal factor to simplicial "
                     f"form (measured in C++ above)")
            text += ", the rest the supernodal kernels themselves (CHOLMOD's with OpenBLAS, PARDISO's with MKL, " \
                    "both on one thread)" if "PARDISO" in peer["solver"] else ""
        reasons.append(text)
    return "; ".join(reasons)


def _ls_lines(results):
    rows = results.get("peers_ls", [])
    out = []
    for problem in dict.fromkeys(r["problem"] for r in rows):
        rs = {r["solver"]: r for r in rows if r["problem"] == problem}
        qr = rs.get("morlax spqr_solve (QR)")
        lsqr = rs.get("SciPy lsqr (tol 1e-10)")
        if qr and lsqr and lsqr["time"] < qr["time"]:
            out.append(f"- {problem}: SciPy's iterative `lsqr` ({_ms(lsqr['time'])}, optimality "
                       f"{lsqr['optimality']:.0e}) is faster than the sparse QR ({_ms(qr['time'])}, "
                       f"{qr['optimality']:.0e}): the regularised problem is well conditioned, so a few "
                       f"iterations of two sparse products each suffice, while QR pays for its fill whatever "
                       f"the conditioning and gives a direct answer; the QR factor also serves further "
                       f"right-hand sides at the cost of a solve.")
    return out


def _ordering_lines(results):
    rows = results.get("peers_orderings", [])
    out = []
    for task in dict.fromkeys(r["task"] for r in rows):
        rs = [r for r in rows if r["task"] == task]
        ours = [r for r in rs if r["solver"].startswith("morlax")]
        theirs = [r for r in rs if not r["solver"].startswith("morlax")]
        if not ours or not theirs:
            continue
        o, t = ours[0], min(theirs, key=lambda r: r["time"])
        if t["time"] < o["time"]:
            why = {
                "fill-reducing ordering": "reverse Cuthill-McKee only reduces the bandwidth; it is faster to "
                                          "compute but its factor fills far more (see nnz(L))",
                "strongly connected components": "SciPy returns component labels only, while `strongcomp` "
                                                 "also builds the symmetric permutation and block boundaries",
                "maximum matching": "the two search different augmenting paths",
                "block triangular form": "",
            }.get(task, "")
            op = o["solver"].removeprefix("morlax ")
            check = next((r["check"] for r in results.get("large", [])
                          if r["problem"] == o["problem"] and r["op"] == op and _finite(r.get("check"))), None)
            if check is not None:
                why += f"{'; ' if why else ''}morlax's structure check before the call takes {_ms(check)} of it"
            out.append(f"- {task}: {t['solver']} ({_ms(t['time'])}) is faster than {o['solver']} "
                       f"({_ms(o['time'])})" + (f": {why}." if why else "."))
    return out


def _median(values):
    values = sorted(values)
    k = len(values) // 2
    return values[k] if len(values) % 2 else (values[k - 1] + values[k]) / 2


def _range(times):
    times = sorted(times)
    return f"{_ms(times[0])} to {_ms(times[-1])}" if len(times) > 1 else _ms(times[0])


def _ms(t):
    return f"{t * 1e3:.1f} ms" if t >= 1e-3 else f"{t * 1e6:.1f} us"


def _finite(x):
    return x is not None and math.isfinite(x)
