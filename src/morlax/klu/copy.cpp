// KLUFactor.copy: a deep copy of the library objects, made block by block
// with the library's own allocator so that its free routines release it.
#include "klu/klu.hpp"
#include "shared/copy_fields.hpp"

#include <algorithm>

namespace morlax::klu {

#ifdef MORLAX_TEST_HOOKS
long g_fail_allocation = -1;
#endif

namespace {

// Every block of a copy comes from the library's allocator, so that the
// library's free routines can release it.
template <class Int>
void* copy_malloc(size_t count, size_t size, typename KluIndexTraits<Int>::Common* cm) {
#ifdef MORLAX_TEST_HOOKS
    if (g_fail_allocation >= 0 && g_fail_allocation-- == 0) {
        cm->status = KLU_OUT_OF_MEMORY;
        return nullptr;
    }
#endif
    return KluIndexTraits<Int>::malloc(count, size, cm);
}

// A library block for `count` items of `size` bytes, stored into `dst` at
// once; false with the library's status raised (out of memory when the
// library left none).
template <class Int, class T>
bool alloc_block(T*& dst, size_t count, size_t size, typename KluIndexTraits<Int>::Common* cm) {
    void* block = copy_malloc<Int>(count, size, cm);
    dst = static_cast<T*>(block);
    return handle_errors(cm->status != KLU_OK ? cm->status : (block ? KLU_OK : KLU_OUT_OF_MEMORY)) == 0;
}

// _malloc_copy: a new library block holding `count` items of `size` bytes
// from `src`, stored into `dst` at once; a null source gives a null block.
template <class Int, class T>
bool malloc_copy(T*& dst, const void* src, size_t count, size_t size, typename KluIndexTraits<Int>::Common* cm) {
    if (!RT_ASSERT(cm != nullptr, nullptr)) {
        RT_TRACE("_malloc_copy");
        return false;
    }
    dst = nullptr;
    if (!src) return true;
    if (!alloc_block<Int>(dst, count, size, cm)) {
        RT_TRACE("_malloc_copy");
        return false;
    }
    if (count) std::memcpy(dst, src, count * size);
    return true;
}

// One zeroed library structure, so that a copy stopped half-way is released
// without following garbage pointers.
template <class Int, class T>
bool alloc_struct(T*& dst, typename KluIndexTraits<Int>::Common* cm) {
    if (!alloc_block<Int>(dst, 1, sizeof(T), cm)) return false;
    std::memset(dst, 0, sizeof(T));
    return true;
}

// The three pointers a copy step works with; the callers always pass them.
bool copy_inputs_present(const void* dst, const void* src, const void* cm) {
    return RT_ASSERT(dst != nullptr, nullptr) && RT_ASSERT(src != nullptr, nullptr) &&
           RT_ASSERT(cm != nullptr, nullptr);
}

template <class Int>
bool copy_symbolic(typename KluIndexTraits<Int>::Symbolic* dst, const typename KluIndexTraits<Int>::Symbolic* src,
                   typename KluIndexTraits<Int>::Common* cm) {
    using S = typename KluIndexTraits<Int>::Symbolic;
    bool ok = copy_inputs_present(dst, src, cm);
    if (ok) {
        copy_fields(dst, src, &S::symmetry, &S::est_flops, &S::lnz, &S::unz, &S::n, &S::nz, &S::nzoff, &S::nblocks,
                    &S::maxblock, &S::ordering, &S::do_btf, &S::structural_rank);
        const size_t n = static_cast<size_t>(src->n);
        ok = malloc_copy<Int>(dst->Lnz, src->Lnz, n, sizeof(double), cm) &&
             malloc_copy<Int>(dst->P, src->P, n, sizeof(Int), cm) &&
             malloc_copy<Int>(dst->Q, src->Q, n, sizeof(Int), cm) &&
             malloc_copy<Int>(dst->R, src->R, n + 1, sizeof(Int), cm);
    }
    if (!ok) {
        RT_TRACE("_copy_symbolic_base");
        RT_TRACE("_copy_symbolic");
    }
    return ok;
}

template <class Int, class Value>
bool copy_numeric_base(typename KluIndexTraits<Int>::Numeric* dst, const typename KluIndexTraits<Int>::Numeric* src,
                       typename KluIndexTraits<Int>::Common* cm) {
    using N = typename KluIndexTraits<Int>::Numeric;
    if (!copy_inputs_present(dst, src, cm)) return false;
    copy_fields(dst, src, &N::n, &N::nblocks, &N::lnz, &N::unz, &N::max_lnz_block, &N::max_unz_block, &N::nzoff,
                &N::worksize);
    const size_t n = static_cast<size_t>(src->n);
    const size_t nblocks = static_cast<size_t>(src->nblocks);
    const size_t nzoff = static_cast<size_t>(src->nzoff);
    if (!malloc_copy<Int>(dst->Pnum, src->Pnum, n, sizeof(Int), cm) ||
        !malloc_copy<Int>(dst->Pinv, src->Pinv, n, sizeof(Int), cm) ||
        !malloc_copy<Int>(dst->Lip, src->Lip, n, sizeof(Int), cm) ||
        !malloc_copy<Int>(dst->Uip, src->Uip, n, sizeof(Int), cm) ||
        !malloc_copy<Int>(dst->Llen, src->Llen, n, sizeof(Int), cm) ||
        !malloc_copy<Int>(dst->Ulen, src->Ulen, n, sizeof(Int), cm) ||
        !malloc_copy<Int>(dst->Udiag, src->Udiag, n, sizeof(Value), cm) ||
        !malloc_copy<Int>(dst->LUsize, src->LUsize, nblocks, sizeof(size_t), cm))
        return false;
    if (!alloc_block<Int>(dst->LUbx, nblocks, sizeof(void*), cm)) return false;
    std::memset(dst->LUbx, 0, std::max<size_t>(nblocks, 1) * sizeof(void*));
    if (src->LUbx && src->LUsize)
        for (size_t k = 0; k < nblocks; ++k)
            if (!malloc_copy<Int>(dst->LUbx[k], src->LUbx[k], src->LUsize[k], sizeof(Value), cm)) return false;
    if (!malloc_copy<Int>(dst->Offp, src->Offp, n + 1, sizeof(Int), cm) ||
        !malloc_copy<Int>(dst->Offi, src->Offi, nzoff + 1, sizeof(Int), cm) ||
        !malloc_copy<Int>(dst->Offx, src->Offx, nzoff + 1, sizeof(Value), cm) ||
        !malloc_copy<Int>(dst->Rs, src->Rs, n, sizeof(double), cm) ||
        !malloc_copy<Int>(dst->Work, src->Work, src->worksize, 1, cm))
        return false;
    dst->Xwork = dst->Work;
    dst->Iwork = dst->Work ? reinterpret_cast<Int*>(static_cast<char*>(dst->Work) + n * sizeof(Value)) : nullptr;
    return true;
}

template <class Int, class Value>
bool copy_numeric(typename KluIndexTraits<Int>::Numeric* dst, const typename KluIndexTraits<Int>::Numeric* src,
                  typename KluIndexTraits<Int>::Common* cm) {
    bool ok = copy_numeric_base<Int, Value>(dst, src, cm);
    if (!ok) {
        RT_TRACE("_copy_numeric_base");
        RT_TRACE("_copy_numeric");
    }
    return ok;
}

PyObject* copy_impl(PyObject* const* args, PyObject*) {
    FactorState& src = state_of(args[rt::SelfArgs::self]);
    Ref deepcopy = rt::global("deepcopy");
    Ref src_info = src.info;
    Ref info = deepcopy ? rt::call(deepcopy.get(), {src_info.get()}) : Ref();
    if (!info) return RT_FAIL();
    if (info.get() != Py_None && !PyObject_TypeCheck(info.get(), &KLUInfoType)) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(info.get())->tp_name,
                     KLUInfoType.tp_name);
        return RT_FAIL();
    }
    Ref copy = Ref::steal(factor_new(&KLUFactorType, nullptr, nullptr));
    if (!copy) return RT_FAIL();
    FactorState& dst = state_of(copy.get());
    dst.info = info;
    // The source's analysis and the pieces extracted from it are taken
    // together, with no Python code in between.
    const AnalysisRef held = src.analysis;
    if (!RT_ASSERT(held != nullptr, nullptr)) return RT_FAIL();
    if (!held) {
        raise_klu_error(kNotInitialised);
        return RT_FAIL();
    }
    Pieces cached;
    if (src.caches_current())
        for (int k = 0; k < kCacheCount; ++k) cached[k] = src.caches[k];
    auto fresh = std::make_shared<Analysis>();
    fresh->N = held->N;
    fresh->use_int32 = held->use_int32;
    fresh->is_real = held->is_real;
    fresh->itype = held->itype;
    fresh->dtype = held->dtype;
    bool ok = with_variant(held->use_int32, held->is_real, [&]<class Int, class Value>() -> bool {
        KluObjects<Int>& sv = held->objects<Int>();
        KluObjects<Int>& dv = fresh->objects<Int>();
        dv.common = *sv.cm;
        dv.cm = &dv.common;
        // A status left by the source's last call is not the copy's concern.
        dv.cm->status = KLU_OK;
        // An empty factor has no library objects to copy.
        fresh->empty_factored = held->empty_factored;
        if (held->N == 0) return true;
        if (!alloc_struct<Int>(*dv.symbolic.out(), dv.cm) ||
            !copy_symbolic<Int>(dv.symbolic.get(), sv.symbolic.get(), dv.cm))
            return false;
        if (!sv.numeric) return true;
        return alloc_struct<Int>(*dv.template new_numeric<Value>(), dv.cm) &&
               copy_numeric<Int, Value>(dv.numeric.get(), sv.numeric.get(), dv.cm);
    });
    if (!ok) return RT_FAIL();
    fresh->pattern = held->pattern;
    fresh->origin = fresh->stamp = new_stamp();
    dst.analysis = std::move(fresh);
    dst.cache_stamp = dst.analysis->stamp;
    for (int k = 0; k < kCacheCount; ++k) {
        if (!cached[k] || cached[k].get() == Py_None) continue;
        Ref duplicate = rt::call_method(cached[k].get(), "copy", {});
        if (!duplicate) return RT_FAIL();
        dst.caches[k] = duplicate;
    }
    return copy.release();
}

const char kCopyDoc[] = "Return a deep copy of the current KLUFactor object.";
const rt::FuncSpec kCopy{"copy", "KLUFactor.copy", rt::SelfArgs::kParams, copy_impl, RT_HERE, rt::kExtMethod, kCopyDoc};

}  // namespace

bool install_copy_method(PyTypeObject* t) { return rt::type_def(t, kCopy); }

}  // namespace morlax::klu
