// SPQRFactor.copy(): a deep copy of the active SuiteSparseQR factorization,
// member by member, so the copy can be refactored, used or destroyed without
// touching its source.  Every block comes from CHOLMOD's allocator on the new
// factor's common, because the library's own free routine releases the copy.
#include "spqr.hpp"
#include "shared/copy_fields.hpp"

#include <cstddef>
#include <cstring>

namespace morlax::spqr {
namespace {

// ---------------------------------------------------------------------------
// The copy names every member of the library's structures.  These mirrors
// fail the build when the library adds, removes or retypes one.

template <class Int>
struct SymbolicLayout {
    Int m, n, anz;
    Int *Sp, *Sj, *Qfill, *PLinv, *Sleft;
    Int nf, maxfn;
    Int *Parent, *Child, *Childp, *Super, *Rp, *Rj, *Post;
    Int rjsize, do_rank_detection, maxstack, hisize, keepH;
    Int* Hip;
    Int ntasks, ns;
    Int *TaskChildp, *TaskChild, *TaskStack, *TaskFront, *TaskFrontp, *On_stack, *Stack_maxstack, *Fm, *Cm;
    size_t maxcsize, maxesize;
    Int* ColCount;
    void* QRgpu;
};

template <class Entry, class Int>
struct NumericLayout {
    Entry **Rblock, **Stacks;
    Int* Stack_size;
    Int hisize, n, m, nf, ntasks, ns, maxstack;
    char* Rdead;
    Int rank, rank1, maxfrank;
    double norm_E_fro;
    Int keepH, rjsize;
    Int* HStair;
    Entry* HTau;
    Int *Hii, *HPinv, *Hm, *Hr;
    Int maxfm;
};

template <class Entry, class Int>
struct FactorizationLayout {
    double tol;
    void *QRsym, *QRnum;
    Int *R1p, *R1j;
    Entry* R1x;
    Int r1nz;
    Int *Q1fill, *P1inv, *HP1inv, *Rmap, *RmapInv;
    Int n1rows, n1cols, narows, nacols, bncols, rank;
    int allow_tol;
};

#define MORLAX_SAME_LAYOUT(Lib, Mirror, last)                                          \
    static_assert(sizeof(Lib) == sizeof(Mirror), #Lib " changed size");               \
    static_assert(offsetof(Lib, last) == offsetof(Mirror, last), #Lib " changed layout")

template <class Entry, class Int>
constexpr bool check_layouts() {
    using Sym = spqr_symbolic<Int>;
    using SymMirror = SymbolicLayout<Int>;
    using Num = spqr_numeric<Entry, Int>;
    using NumMirror = NumericLayout<Entry, Int>;
    using Fac = SuiteSparseQR_factorization<Entry, Int>;
    using FacMirror = FactorizationLayout<Entry, Int>;
    MORLAX_SAME_LAYOUT(Sym, SymMirror, Hip);
    MORLAX_SAME_LAYOUT(Sym, SymMirror, maxcsize);
    MORLAX_SAME_LAYOUT(Sym, SymMirror, QRgpu);
    static_assert(std::is_same_v<decltype(Sym::maxcsize), size_t> && std::is_same_v<decltype(Sym::maxesize), size_t>,
                  "the two sizes among the task members are copied as values");
    MORLAX_SAME_LAYOUT(Num, NumMirror, norm_E_fro);
    MORLAX_SAME_LAYOUT(Num, NumMirror, maxfm);
    MORLAX_SAME_LAYOUT(Fac, FacMirror, Q1fill);
    MORLAX_SAME_LAYOUT(Fac, FacMirror, allow_tol);
    return true;
}

// ---------------------------------------------------------------------------
// Copy routines.  Each fills a zeroed destination; on failure what it set so
// far stays set and the library's free routine releases it with the rest.

const char kCopyFailed[] = "the source factorization is missing";

template <class V>
class Copier {
public:
    using E = typename V::value_type;
    using I = typename V::index_type;

    explicit Copier(cholmod_common* cm) : cm_(cm) {}

    // null stays null; otherwise a new block of n elements (allocated even
    // for n == 0, as the library would).
    template <class T>
    bool dup(T*& dst, const T* src, int64_t n) {
        dst = nullptr;
        if (!src) return true;
        if (n < 0) {
            raise_spqr_error("The factorization to copy has a negative array length.");
            return false;
        }
        void* block = V::malloc(static_cast<size_t>(n), sizeof(T), cm_);
        if (!block) {
            PyErr_NoMemory();
            return false;
        }
        if (n) std::memcpy(block, src, static_cast<size_t>(n) * sizeof(T));
        dst = static_cast<T*>(block);
        return true;
    }

    template <class T>
    T* new_zeroed(size_t n = 1) {
        void* block = V::calloc(n, sizeof(T), cm_);
        if (!block) PyErr_NoMemory();
        return static_cast<T*>(block);
    }

    bool symbolic(spqr_symbolic<I>* dst, const spqr_symbolic<I>* src) {
        if (!check(dst && src)) return trace("_copy_spqr_symbolic_base");
        // Scalars first: the free routine reads the sizes of a partial copy.
        using S = spqr_symbolic<I>;
        copy_fields(dst, src, &S::m, &S::n, &S::anz, &S::nf, &S::maxfn, &S::rjsize, &S::do_rank_detection,
                    &S::maxstack, &S::hisize, &S::keepH, &S::ntasks, &S::ns, &S::maxcsize, &S::maxesize);
        if (src->ntasks >= 2) {
            PyErr_SetString(PyExc_NotImplementedError, "SPQR task parallelism and GPU not yet supported.");
            return trace("_copy_spqr_symbolic_base");
        }
        const int64_t m = src->m, n = src->n, nf = src->nf;
        bool ok = dup(dst->Sp, src->Sp, m + 1) && dup(dst->Sj, src->Sj, src->anz) && dup(dst->Qfill, src->Qfill, n) &&
                  dup(dst->PLinv, src->PLinv, m) && dup(dst->Sleft, src->Sleft, n + 2) &&
                  dup(dst->Parent, src->Parent, nf + 1) && dup(dst->Child, src->Child, nf + 1) &&
                  dup(dst->Childp, src->Childp, nf + 2) && dup(dst->Super, src->Super, nf + 1) &&
                  dup(dst->Rp, src->Rp, nf + 1) && dup(dst->Rj, src->Rj, src->rjsize) &&
                  dup(dst->Post, src->Post, nf + 1) && dup(dst->Hip, src->Hip, nf + 1);
        if (!ok) return trace("_copy_spqr_symbolic_base");
        // The task graph and GPU members exist only for ntasks > 1 and GPU
        // builds (the two sizes among them, plain values, are copied above).
        dst->TaskChildp = dst->TaskChild = dst->TaskStack = dst->TaskFront = dst->TaskFrontp = nullptr;
        dst->On_stack = dst->Stack_maxstack = dst->Fm = dst->Cm = nullptr;
        dst->ColCount = nullptr;
        dst->QRgpu = nullptr;
        return true;
    }

    bool numeric(spqr_numeric<E, I>* dst, const spqr_numeric<E, I>* src) {
        if (!check(dst && src)) return trace("_copy_spqr_numeric_base");
        using N = spqr_numeric<E, I>;
        copy_fields(dst, src, &N::hisize, &N::n, &N::m, &N::nf, &N::ntasks, &N::ns, &N::maxstack, &N::rank,
                    &N::rank1, &N::maxfrank, &N::norm_E_fro, &N::keepH, &N::rjsize, &N::maxfm);
        const int64_t ns = src->ns, nf = src->nf;
        if (ns < 0 || nf < 0) {
            raise_spqr_error("The factorization to copy has a negative array length.");
            return trace("_copy_spqr_numeric_base");
        }

        // Stacks: a new table whose entries are duplicates of the source's.
        if (!(dst->Stacks = new_zeroed<E*>(static_cast<size_t>(ns))) ||
            !dup(dst->Stack_size, src->Stack_size, ns))
            return trace("_copy_spqr_numeric_base");
        if (src->Stacks && src->Stack_size)
            for (int64_t s = 0; s < ns; ++s)
                if (!dup(dst->Stacks[s], src->Stacks[s], src->Stack_size[s]))
                    return trace("_copy_spqr_numeric_base");

        // Each R block lies in one of the stacks: re-base it onto the copy.
        // An empty block may also start at the very end of a stack (an empty
        // stack, for one): it is looked for there only when no stack holds it.
        if (!(dst->Rblock = new_zeroed<E*>(static_cast<size_t>(nf)))) return trace("_copy_spqr_numeric_base");
        if (src->Rblock && src->Stacks && src->Stack_size) {
            for (int64_t f = 0; f < nf; ++f) {
                const E* p = src->Rblock[f];
                if (!p) continue;
                E* moved = nullptr;
                for (int64_t s = 0; s < ns && !moved; ++s) {
                    const E* stack = src->Stacks[s];
                    if (stack && p >= stack && p < stack + src->Stack_size[s]) moved = dst->Stacks[s] + (p - stack);
                }
                for (int64_t s = 0; s < ns && !moved; ++s) {
                    const E* stack = src->Stacks[s];
                    if (stack && p == stack + src->Stack_size[s]) moved = dst->Stacks[s] + src->Stack_size[s];
                }
                if (!moved) {
                    raise_spqr_error("Failed to copy Rblock pointers.");
                    return trace("_copy_spqr_numeric_base");
                }
                dst->Rblock[f] = moved;
            }
        }

        const int64_t m = src->m, n = src->n, rjsize = src->rjsize;
        bool ok = dup(dst->Rdead, src->Rdead, n) && dup(dst->HStair, src->HStair, rjsize) &&
                  dup(dst->HTau, src->HTau, rjsize) && dup(dst->Hii, src->Hii, src->hisize) &&
                  dup(dst->HPinv, src->HPinv, m) && dup(dst->Hm, src->Hm, nf) && dup(dst->Hr, src->Hr, nf);
        return ok || trace("_copy_spqr_numeric_base");
    }

    bool factorization(Factorization<E, I>* dst, const Factorization<E, I>* src) {
        if (!check(dst && src)) return trace("_copy_spqr_factor_base");
        dst->tol = src->tol;
        dst->r1nz = src->r1nz;
        dst->n1rows = src->n1rows;
        dst->n1cols = src->n1cols;
        dst->narows = src->narows;
        dst->nacols = src->nacols;
        dst->bncols = src->bncols;
        dst->rank = src->rank;
        dst->allow_tol = src->allow_tol;
        if (src->QRsym) {
            if (!(dst->QRsym = new_zeroed<spqr_symbolic<I>>())) return trace("_copy_spqr_factor_base");
            if (!symbolic(dst->QRsym, src->QRsym)) {
                trace("_copy_spqr_symbolic");
                return trace("_copy_spqr_factor_base");
            }
        }
        if (src->QRnum) {
            if (!(dst->QRnum = new_zeroed<spqr_numeric<E, I>>())) return trace("_copy_spqr_factor_base");
            if (!numeric(dst->QRnum, src->QRnum)) {
                trace("_copy_spqr_numeric");
                return trace("_copy_spqr_factor_base");
            }
        }
        const int64_t narows = src->narows, nacols = src->nacols;
        bool ok = dup(dst->R1p, src->R1p, int64_t{src->n1rows} + 1) && dup(dst->R1j, src->R1j, src->r1nz) &&
                  dup(dst->R1x, src->R1x, src->r1nz) && dup(dst->Q1fill, src->Q1fill, nacols + src->bncols) &&
                  dup(dst->P1inv, src->P1inv, narows) && dup(dst->HP1inv, src->HP1inv, narows) &&
                  dup(dst->Rmap, src->Rmap, nacols) && dup(dst->RmapInv, src->RmapInv, nacols);
        return ok || trace("_copy_spqr_factor_base");
    }

private:
    // A missing structure raises AssertionError with assertions on and
    // SPQRError otherwise: it is never read through.
    static bool check(bool present) {
        if (present) return true;
        if (rt::check_assert(false)) raise_spqr_error(kCopyFailed);
        return false;
    }
    static bool trace(const char* name) {
        rt::add_traceback(name, __FILE__, __LINE__);
        return false;
    }

    cholmod_common* cm_;
};

}  // namespace

PyObject* copy_factor(SPQRFactorObject* src) noexcept {
    rt::Ref copy = rt::steal(SPQRFactorType.tp_new(&SPQRFactorType, rt::steal(PyTuple_New(0)).get(), nullptr));
    if (!copy) return nullptr;
    // Checked after the allocation, which may run Python code (a collection).
    if (require_symbolic(src) < 0) {
        rt::add_traceback("SPQRFactor.copy", __FILE__, __LINE__);
        return nullptr;
    }
    SPQRFactorObject* dst = as_factor(copy.get());
    dst->use_int32 = src->use_int32;
    dst->caller_int32 = src->caller_int32;
    dst->is_real = src->is_real;
    dst->common.start(src->use_int32);
    cholmod_common* cm = dst->common.get();
    bool ok = with_variant(src->use_int32, src->is_real, [&]<class Int, class Value>() -> bool {
        using V = SpqrTraits<Int, Value>;
        static_assert(check_layouts<Value, Int>());
        dst->m = src->m;
        dst->n = src->n;
        dst->tol = src->tol;
        dst->itype = src->itype;
        dst->dtype = src->dtype;
        Copier<V> copier(cm);
        // Stored at once so that a failed copy is released with the object.
        auto& slot = factor_slot<V>(dst);
        slot = OwnedFactorization<Value, Int>(copier.template new_zeroed<Factorization<Value, Int>>(), cm);
        if (!slot) return false;
        if (!copier.factorization(slot.get(), factor_slot<V>(src).get())) {
            rt::add_traceback("_copy_spqr_factor", __FILE__, __LINE__);
            return false;
        }
        if (src->pattern) {
            try {
                dst->pattern = std::make_unique<Pattern>(*src->pattern);
            } catch (const std::bad_alloc&) {
                PyErr_NoMemory();
                return false;
            }
        }
        // Settings and statistics last: the copy's own allocations are not
        // counted into the source's memory figures.
        return g_capi.copy_common(cm, src->common.get()) == 0;
    });
    if (!ok) {
        rt::add_traceback("SPQRFactor.copy", __FILE__, __LINE__);
        return nullptr;
    }
    return copy.release();
}

}  // namespace morlax::spqr
