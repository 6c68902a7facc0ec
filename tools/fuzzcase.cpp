// Mutations of the programs' input files. Structural mutations (types, ranks,
// lengths, attributes, values, formats) load the valid file into a plain model
// and write it again changed; byte-level ones (truncations, flips, header
// fields) edit the stored bytes.

#include "fuzzcase.h"

#include <netcdf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "casegen.h"
#include "cdflayout.h"

namespace fuzz {

namespace {

// ---------------------------------------------------------------- randomness

// splitmix64: the same sequence on every platform and library.
struct Rng {
    std::uint64_t s;
    std::uint64_t next()
    {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n); 0 for n of 0.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : std::size_t(next() % n); }
    template <typename T>
    const T& pick(const std::vector<T>& v)
    {
        return v[below(v.size())];
    }
};

// Makes a case repeatable: input, class and seed alone fix the start state. The slash keeps apart
// pairs whose joined names would be equal. The seed's multiplier is odd, so two seeds of the same
// input and class start from different states. Renaming an input or a class changes what its seeds
// produce.
Rng rngfor(const Case& c)
{
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a over the triple
    for (char ch : c.input + "/" + c.cls) h = (h ^ std::uint8_t(ch)) * 1099511628211ull;
    Rng r{h ^ (c.seed * 0xD6E8FEB86659FD93ull)};
    r.next();
    return r;
}

// ---------------------------------------------------------------- what each input holds

struct Targets {
    std::vector<std::string> vars, atts, dims;
};

Targets targetsof(const std::string& input)
{
    if (input == "grid") return {{"LAT", "LON", "HT", "MSFX2"}, {"XCELL", "YCELL"}, {"ROW", "COL", "TSTEP", "LAY"}};
    if (input == "met2d") return {{"PRSFC"}, {"SDATE", "STIME", "TSTEP"}, {"TSTEP", "ROW", "COL", "LAY"}};
    if (input == "met3d")
        return {{"PRES", "DENS", "DENSA_J", "ZH", "ZF", "TA", "QV"},
                {"SDATE", "STIME", "TSTEP"},
                {"TSTEP", "LAY", "ROW", "COL"}};
    if (input == "restart")
        return {{"NO2", "TFLAG"}, {"SDATE", "STIME"}, {"ROW", "COL", "LAY", "TSTEP", "VAR", "DATE-TIME"}};
    if (input == "analysis")
        return {{"NO2", "XLAT", "XLONG"}, {"TIME", "DX"}, {"south-north", "west-east", "lev", "time"}};
    return {{"NO2"}, {"SDATE", "STIME"}, {"ROW", "COL", "LAY", "TSTEP"}};  // urestart
}

// ---------------------------------------------------------------- a netCDF file as plain data

struct Att {
    std::string name;
    nc_type type = NC_INT;
    // Only one of num and text counts, chosen by type: text for NC_CHAR, num for the rest. A
    // mutation that changes the type has to fill the member that goes with the new type; saveatts
    // ignores the other.
    std::vector<double> num;  // values of a numeric attribute
    std::string text;         // value of a text attribute
};

struct Dim {
    std::string name;
    // For the unlimited dimension this is just the length found at loading. Model::numrecs is the
    // length in force, so read lengths through shapeof.
    std::size_t len = 0;
    bool unlimited = false;
};

struct Var {
    std::string name;
    nc_type type = NC_FLOAT;
    std::vector<int> dims;  // indices into Model::dims
    std::vector<Att> atts;
    // Values are held as double whatever the type, in storage order with the last dimension
    // fastest. A change of type therefore needs no change here: savedata converts on writing.
    std::vector<double> data;
};

struct Model {
    std::size_t numrecs = 0;
    std::vector<Dim> dims;
    std::vector<Att> gatts;
    std::vector<Var> vars;
};

#define TRY(call)                                \
    do {                                         \
        const int status_ = (call);              \
        if (status_ != NC_NOERR) return status_; \
    } while (0)

// Appends the attributes in their stored order, which saveatts keeps when it writes them again.
int loadatts(int ncid, int varid, int natts, std::vector<Att>& atts)
{
    for (int i = 0; i < natts; ++i) {
        char name[NC_MAX_NAME + 1];
        TRY(nc_inq_attname(ncid, varid, i, name));
        Att a;
        a.name = name;
        std::size_t len = 0;
        TRY(nc_inq_att(ncid, varid, name, &a.type, &len));
        // netCDF does not convert between text and numbers, so a text attribute needs its own
        // call. In both branches a length of 0 skips the read and leaves the value empty.
        if (a.type == NC_CHAR) {
            a.text.resize(len);
            if (len > 0) TRY(nc_get_att_text(ncid, varid, name, &a.text[0]));
        } else {
            a.num.resize(len);
            if (len > 0) TRY(nc_get_att_double(ncid, varid, name, a.num.data()));
        }
        atts.push_back(a);
    }
    return NC_NOERR;
}

// The lengths in force now. A mutation that changes dimensions has to call this before the change
// if it needs the old shape for reshape. With 3 records, a variable on (TSTEP, LAY, ROW, COL) of
// lengths 2, 4 and 5 gives {3, 2, 4, 5}.
std::vector<std::size_t> shapeof(const Model& m, const Var& v)
{
    std::vector<std::size_t> shape;
    for (int d : v.dims) shape.push_back(m.dims[d].unlimited ? m.numrecs : m.dims[d].len);
    return shape;
}

std::size_t valuecount(const std::vector<std::size_t>& shape)
{
    // Starting from 1 gives a scalar, whose shape is empty, its one value. Any length of 0 makes
    // the product 0, as for a record variable without records.
    std::size_t n = 1;
    for (std::size_t s : shape) n *= s;
    return n;
}

// Fills a model that must come in empty, since everything is appended. Dimension, variable and
// attribute order are kept, so the position of a dimension in the model is also its id in the file
// and can be used directly in Var::dims.
int load(const std::string& path, Model& m)
{
    int ncid;
    TRY(nc_open(path.c_str(), NC_NOWRITE, &ncid));
    int ndims, nvars, ngatts, unlimdim;
    TRY(nc_inq(ncid, &ndims, &nvars, &ngatts, &unlimdim));
    for (int d = 0; d < ndims; ++d) {
        char name[NC_MAX_NAME + 1];
        Dim dim;
        TRY(nc_inq_dim(ncid, d, name, &dim.len));
        dim.name = name;
        dim.unlimited = d == unlimdim;
        // Must be known before the variables are read, because shapeof uses it to size their data.
        if (dim.unlimited) m.numrecs = dim.len;
        m.dims.push_back(dim);
    }
    TRY(loadatts(ncid, NC_GLOBAL, ngatts, m.gatts));
    for (int v = 0; v < nvars; ++v) {
        char name[NC_MAX_NAME + 1];
        Var var;
        int vdims[NC_MAX_VAR_DIMS], natts;
        // From here on ndims is the rank of this variable; the count of the file's dimensions is
        // no longer needed.
        TRY(nc_inq_var(ncid, v, name, &var.type, &ndims, vdims, &natts));
        var.name = name;
        var.dims.assign(vdims, vdims + ndims);
        TRY(loadatts(ncid, v, natts, var.atts));
        var.data.resize(valuecount(shapeof(m, var)));
        // A variable without records has nothing to read and keeps empty data; savedata later
        // fills cells with ones if a mutation gives it a size.
        if (!var.data.empty()) TRY(nc_get_var_double(ncid, v, var.data.data()));
        m.vars.push_back(var);
    }
    return nc_close(ncid);
}

int saveatts(int ncid, int varid, const std::vector<Att>& atts)
{
    for (const Att& a : atts) {
        int status = a.type == NC_CHAR
                         ? nc_put_att_text(ncid, varid, a.name.c_str(), a.text.size(), a.text.data())
                         : nc_put_att_double(ncid, varid, a.name.c_str(), a.type, a.num.size(), a.num.data());
        // NC_ERANGE says that a value does not fit the attribute's type. That is a possible
        // outcome of a mutation, so it does not stop the save.
        if (status != NC_NOERR && status != NC_ERANGE) return status;
    }
    return NC_NOERR;
}

int savedata(int ncid, int varid, const Model& m, const Var& v)
{
    const std::vector<std::size_t> shape = shapeof(m, v);
    const std::size_t n = valuecount(shape);
    if (n == 0) return NC_NOERR;
    // Values beyond what the model holds repeat it; an empty one gives ones.
    std::vector<double> data(n, 1.0);
    // Data {5, 6, 7} for 5 cells is written as 5, 6, 7, 5, 6. After reshape the sizes agree and
    // this is a plain copy.
    for (std::size_t i = 0; i < n && !v.data.empty(); ++i) data[i] = v.data[i % v.data.size()];
    const std::vector<std::size_t> start(shape.size(), 0);
    int status;
    // netCDF refuses to write numbers into a char variable, so a variable turned into char has its
    // values changed to characters here.
    if (v.type == NC_CHAR) {
        std::string text(n, ' ');
        for (std::size_t i = 0; i < n; ++i) text[i] = char(long(data[i]));
        status = nc_put_vara_text(ncid, varid, start.data(), shape.data(), text.data());
    } else {
        // The counts are given explicitly because they create the records: a put of the whole
        // variable covers only the records the file already has, which is none in a new file.
        status = nc_put_vara_double(ncid, varid, start.data(), shape.data(), data.data());
    }
    // As with attributes, a value out of range is accepted: 2020183 put into a byte variable must
    // not make the mutation fail.
    return status == NC_ERANGE ? NC_NOERR : status;
}

// Writes the model as a new file over whatever is at path; mode adds the format flags to the
// create call. Definitions must all come before nc_enddef and data after it. A model that netCDF
// does not allow shows up here as an error status, which the callers turn into an empty
// description.
int save(const Model& m, const std::string& path, int mode)
{
    int ncid;
    TRY(nc_create(path.c_str(), NC_CLOBBER | mode, &ncid));
    int old;
    // Turns off prefilling, since savedata writes all cells of a variable itself.
    nc_set_fill(ncid, NC_NOFILL, &old);
    std::vector<int> dimid;
    for (const Dim& d : m.dims) {
        int id;
        TRY(nc_def_dim(ncid, d.name.c_str(), d.unlimited ? NC_UNLIMITED : d.len, &id));
        dimid.push_back(id);
    }
    TRY(saveatts(ncid, NC_GLOBAL, m.gatts));
    std::vector<int> varid;
    for (const Var& v : m.vars) {
        std::vector<int> d;
        // Translates model positions into the ids this file gave out, so dimensions a mutation
        // added or removed still resolve correctly.
        for (int i : v.dims) d.push_back(dimid[i]);
        int id;
        TRY(nc_def_var(ncid, v.name.c_str(), v.type, int(d.size()), d.data(), &id));
        TRY(saveatts(ncid, id, v.atts));
        varid.push_back(id);
    }
    TRY(nc_enddef(ncid));
    for (std::size_t i = 0; i < m.vars.size(); ++i) TRY(savedata(ncid, varid[i], m, m.vars[i]));
    return nc_close(ncid);
}

int findvar(const Model& m, const std::string& name)
{
    for (std::size_t i = 0; i < m.vars.size(); ++i)
        if (m.vars[i].name == name) return int(i);
    return -1;
}

int finddim(const Model& m, const std::string& name)
{
    for (std::size_t i = 0; i < m.dims.size(); ++i)
        if (m.dims[i].name == name) return int(i);
    return -1;
}

// A name the mutation works on: mostly one the program reads, sometimes any.
int pickvar(const Model& m, const Targets& t, Rng& r)
{
    // One draw in six takes any variable. Otherwise a target name is looked up, and one that the
    // file lacks gives -1 and falls through to a random variable on the next line. The model must
    // hold at least one variable.
    int v = r.below(6) == 0 || t.vars.empty() ? int(r.below(m.vars.size())) : findvar(m, r.pick(t.vars));
    return v >= 0 ? v : int(r.below(m.vars.size()));
}

// Works as pickvar does, for dimensions, and needs at least one of them.
int pickdim(const Model& m, const Targets& t, Rng& r)
{
    int d = r.below(6) == 0 || t.dims.empty() ? int(r.below(m.dims.size())) : finddim(m, r.pick(t.dims));
    return d >= 0 ? d : int(r.below(m.dims.size()));
}

const char* typelabel(nc_type t)
{
    switch (t) {
    case NC_BYTE: return "byte";
    case NC_CHAR: return "char";
    case NC_SHORT: return "short";
    case NC_INT: return "int";
    case NC_FLOAT: return "float";
    case NC_DOUBLE: return "double";
    default: return "other";
    }
}

// Data of a variable whose shape changed: the overlap of old and new shapes
// keeps its values, cells outside it repeat the old values.
std::vector<double> reshape(const std::vector<double>& old, const std::vector<std::size_t>& from,
                            const std::vector<std::size_t>& to)
{
    const std::size_t n = valuecount(to);
    std::vector<double> out(n, 1.0);
    if (old.empty()) return out;
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = old[i % old.size()];
        // With a different rank the cells do not correspond by position, so the old values are
        // simply repeated in storage order.
        if (from.size() != to.size()) continue;
        std::size_t rest = i, src = 0, stride = 1;
        bool inside = true;
        // Splits the cell number into one index per dimension, last dimension first, and builds
        // the matching position in the old data. From {2, 3} to {2, 4}, cell 4 is row 1, column 0,
        // and takes old value 3; cell 3 is column 3, outside the old shape, and keeps the repeated
        // value. Old values 1 to 6 become 1, 2, 3, 4, 4, 5, 6, 2. No length in the new shape is 0
        // here, or there would be no cell to visit.
        for (std::size_t k = to.size(); k-- > 0;) {
            const std::size_t idx = rest % to[k];
            rest /= to[k];
            if (idx >= from[k]) inside = false;
            src += idx * stride;
            stride *= from[k];
        }
        // The position is valid only when every index lies inside the old shape; otherwise it may
        // point to an unrelated cell or past the end.
        if (inside) out[i] = old[src];
    }
    return out;
}

// ---------------------------------------------------------------- structural mutations

std::string vartype(Model& m, const Targets& t, Rng& r)
{
    Var& v = m.vars[pickvar(m, t, r)];
    static const std::vector<nc_type> types = {NC_BYTE, NC_CHAR, NC_SHORT, NC_INT, NC_FLOAT, NC_DOUBLE};
    nc_type to = r.pick(types);
    // A draw of the type the variable already has would change nothing, so it moves to another:
    // float becomes double, and every other type becomes float.
    if (to == v.type) to = to == NC_FLOAT ? NC_DOUBLE : NC_FLOAT;
    const std::string what = v.name + " stored as " + typelabel(to) + " in place of " + typelabel(v.type);
    v.type = to;
    return what;
}

std::string rank(Model& m, const Targets& t, Rng& r)
{
    Var& v = m.vars[pickvar(m, t, r)];
    const std::vector<std::size_t> before = shapeof(m, v);
    const std::size_t op = r.below(6);
    std::string what;
    auto extra = [&m](std::size_t len) {
        const std::string name = "EXTRA" + std::to_string(len);
        int d = finddim(m, name);
        if (d < 0) {
            m.dims.push_back({name, len, false});
            d = int(m.dims.size()) - 1;
        }
        return d;
    };
    if (op == 0 && !v.dims.empty()) {
        v.dims.erase(v.dims.begin());
        what = "first dimension dropped";
    } else if (op == 1 && !v.dims.empty()) {
        v.dims.pop_back();
        what = "last dimension dropped";
    } else if (op == 2) {
        // The record dimension can only come first: the new one goes after it.
        const bool record = !v.dims.empty() && m.dims[v.dims[0]].unlimited;
        v.dims.insert(v.dims.begin() + (record ? 1 : 0), extra(1 + r.below(3)));
        what = "leading dimension added";
    } else if (op == 3) {
        v.dims.push_back(extra(1 + r.below(3)));
        what = "trailing dimension added";
    } else if (op == 4) {
        v.dims.clear();
        what = "made a scalar";
    } else {
        const int last = v.dims.empty() ? extra(2) : v.dims.back();
        v.dims.assign(1, last);
        what = "made one-dimensional";
    }
    v.data = reshape(v.data, before, shapeof(m, v));
    return v.name + " " + what + " (rank " + std::to_string(before.size()) + " to " + std::to_string(v.dims.size()) +
           ")";
}

std::string dimlen(Model& m, const Targets& t, Rng& r)
{
    const int d = pickdim(m, t, r);
    Dim& dim = m.dims[d];
    const std::size_t len = dim.unlimited ? m.numrecs : dim.len;
    // Neighbours of the present length, a length of one, about double, and some fixed lengths. For
    // a length of 1 the first choice is 2 instead of 0. A draw equal to the present length is
    // moved on by one below.
    const std::vector<std::size_t> choices = {len > 1 ? len - 1 : 2, len + 1, 1, 2 * len + 1, len + 7, 12, 13};
    std::size_t to = r.pick(choices);
    if (to == len) to = len + 1;
    if (dim.unlimited && r.below(4) == 0) to = 0;  // a record dimension without records
    // The shapes of all variables are recorded first, because dimensions are shared and shapeof
    // gives the new lengths as soon as one is changed.
    std::vector<std::vector<std::size_t>> before;
    for (const Var& v : m.vars) before.push_back(shapeof(m, v));
    if (dim.unlimited)
        m.numrecs = to;
    else
        dim.len = to;
    // Variables that do not use the dimension pass through unchanged, as their old and new shapes
    // are equal.
    for (std::size_t i = 0; i < m.vars.size(); ++i)
        m.vars[i].data = reshape(m.vars[i].data, before[i], shapeof(m, m.vars[i]));
    return "dimension " + dim.name + " of length " + std::to_string(to) + " in place of " + std::to_string(len);
}

std::string atttype(Model& m, const Targets& t, Rng& r)
{
    // A global attribute the program reads, or now and then a variable's.
    std::vector<Att>* atts = &m.gatts;
    std::string owner = "global";
    std::string name = t.atts.empty() ? "" : r.pick(t.atts);
    if (name.empty() || r.below(6) == 0) {
        Var& v = m.vars[pickvar(m, t, r)];
        if (!v.atts.empty()) {
            atts = &v.atts;
            owner = v.name;
            name = v.atts[r.below(v.atts.size())].name;
        }
    }
    auto it = std::find_if(atts->begin(), atts->end(), [&name](const Att& a) { return a.name == name; });
    if (it == atts->end()) {
        atts->push_back({name, NC_INT, {1}, ""});
        it = atts->end() - 1;
    }
    Att& a = *it;
    const double value = a.num.empty() ? 12000.0 : a.num[0];
    std::string what;
    switch (r.below(10)) {
    case 0:
        a.type = a.type == NC_FLOAT ? NC_DOUBLE : NC_FLOAT;
        a.num = {value};
        what = typelabel(a.type);
        break;
    case 1:
        a.type = a.type == NC_INT ? NC_DOUBLE : NC_INT;
        a.num = {value};
        what = typelabel(a.type);
        break;
    case 2:
        a.type = NC_SHORT;
        a.num = {double(short(value))};
        what = "short";
        break;
    case 3:
        a.type = NC_BYTE;
        a.num = {double((signed char)value)};
        what = "byte";
        break;
    case 4: {
        std::ostringstream s;
        s << value;
        a.type = NC_CHAR;
        a.text = s.str();
        a.num.clear();
        what = "text \"" + a.text + "\"";
        break;
    }
    case 5:
        a.type = NC_CHAR;
        a.text.clear();
        a.num.clear();
        what = "empty text";
        break;
    case 6:
        a.type = NC_INT;
        a.num = {value, value + 1};
        what = "two ints";
        break;
    case 7:
        a.type = NC_INT;
        a.num.clear();
        what = "no value (int, length 0)";
        break;
    case 8:
        a.type = NC_CHAR;
        a.text.assign(1000 + r.below(3000), 'x');
        a.num.clear();
        what = "long text";
        break;
    default:
        a.type = NC_FLOAT;
        a.num = {std::numeric_limits<double>::quiet_NaN()};
        what = "float NaN";
        break;
    }
    return owner + " attribute " + name + " as " + what;
}

std::string omit(Model& m, const Targets& t, Rng& r)
{
    // Picks between a variable, a global attribute and a dimension. The dimension branch is also
    // where the first two end up when they have nothing to choose from.
    const std::size_t what = r.below(3);
    if (what == 0 && !m.vars.empty()) {
        const int v = pickvar(m, t, r);
        // Copied before the erase, which would otherwise leave nothing to name in the description.
        const std::string name = m.vars[v].name;
        m.vars.erase(m.vars.begin() + v);
        return "variable " + name + " left out";
    }
    if (what == 1 && !t.atts.empty()) {
        const std::string name = r.pick(t.atts);
        m.gatts.erase(std::remove_if(m.gatts.begin(), m.gatts.end(), [&name](const Att& a) { return a.name == name; }),
                      m.gatts.end());
        return "global attribute " + name + " left out";
    }
    // A dimension, with every variable that uses it.
    const int d = pickdim(m, t, r);
    const std::string name = m.dims[d].name;
    std::vector<Var> kept;
    for (Var& v : m.vars) {
        // A variable on the dropped dimension cannot be defined without it, so it goes too. This
        // may leave the model without variables, which save can still write.
        if (std::count(v.dims.begin(), v.dims.end(), d)) continue;
        // Positions above the dropped one move down by one. With dimension 1 gone, a variable on
        // {0, 2, 3} refers to {0, 1, 2}.
        for (int& i : v.dims)
            if (i > d) --i;
        kept.push_back(v);
    }
    m.vars = kept;
    m.dims.erase(m.dims.begin() + d);
    return "dimension " + name + " left out with its variables";
}

std::string badvalues(Model& m, const Targets& t, Rng& r)
{
    Var& v = m.vars[pickvar(m, t, r)];
    const double inf = std::numeric_limits<double>::infinity();
    const bool integer = v.type != NC_FLOAT && v.type != NC_DOUBLE;
    const std::vector<double> floats = {
        std::numeric_limits<double>::quiet_NaN(), inf, -inf, 3.4e38, -3.4e38, 1.0e-45, -0.0, 0.0, -1.0};
    const std::vector<double> ints = {-2147483648.0, 2147483647.0, -1.0, 0.0, 9999999.0, 2020366.0, 2021000.0};
    const double bad = integer ? r.pick(ints) : r.pick(floats);
    const std::size_t where = r.below(4), n = v.data.size();
    std::string spread;
    if (n == 0) {
        spread = "no cell (empty)";
    } else if (where == 0) {
        v.data[r.below(n)] = bad;
        spread = "one cell";
    } else if (where == 1) {
        v.data[r.below(n)] = bad;
        for (std::size_t i = 0; i < n; ++i)
            if (r.below(10) == 0) v.data[i] = bad;
        spread = "a tenth of the cells";
    } else if (where == 2) {
        v.data[0] = bad;
        v.data[n - 1] = bad;
        spread = "the first and the last cell";
    } else {
        std::fill(v.data.begin(), v.data.end(), bad);
        spread = "every cell";
    }
    std::ostringstream s;
    s << v.name << " holds " << bad << " in " << spread;
    return s.str();
}

// ---------------------------------------------------------------- bytes

bool readfile(const std::string& path, std::string& bytes)
{
    // Reads the file whole. An empty file is a success with empty bytes, so callers that index
    // into the bytes check the size themselves.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    bytes = s.str();
    return true;
}

bool writefile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out);
}

// Reads a big-endian number, the byte order of classic netCDF headers: bytes 0, 0, 1, 2 give 258.
// The cast to an unsigned byte keeps values from 0x80 up from being sign-extended. The caller has
// to make sure that the width fits inside the bytes.
std::uint64_t getbe(const std::string& b, std::size_t at, int width)
{
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | std::uint8_t(b[at + i]);
    return v;
}

void putbe(std::string& b, std::size_t at, int width, std::uint64_t v)
{
    // Runs from the last byte to the first, since the lowest byte of the number comes last. Bits
    // above the width are dropped.
    for (int i = width; i-- > 0;) {
        b[at + i] = char(v & 0xff);
        v >>= 8;
    }
}

std::string hex(std::uint64_t v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)v);
    return buf;
}

// A header field set to a value that breaks it: the edges of its width and
// its neighbours.
std::string setfield(std::string& bytes, const HeaderField& f, Rng& r, bool extreme)
{
    const std::uint64_t old = getbe(bytes, f.offset, f.width);
    std::vector<std::uint64_t> values = {0, 1, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff, 1u << 30, 1u << 24};
    // Left out for extreme cases, which use only the fixed edge values. Subtracting 1 from 0 wraps
    // around to all ones.
    if (!extreme) values.insert(values.end(), {old + 1, old - 1, old * 2, old + 4, old ^ 0x100});
    if (f.width == 8) values.insert(values.end(), {0x7fffffffffffffffull, 0xffffffffffffffffull, 1ull << 40});
    std::uint64_t v = r.pick(values);
    // Makes sure that the field changes: doubling 0, for example, gives 0 again and becomes 1. The
    // mask that follows cuts the value to four bytes, so the description shows what is really
    // stored.
    if (v == old) v = old + 1;
    if (f.width == 4) v &= 0xffffffffull;
    putbe(bytes, f.offset, f.width, v);
    return f.what + " set to " + hex(v) + " (was " + hex(old) + ")";
}

// ---------------------------------------------------------------- classes

std::string structural(const Case& c, const std::string& path, Rng& r)
{
    Model m;
    if (load(path, m) != NC_NOERR || m.vars.empty() || m.dims.empty()) return "";
    const Targets t = targetsof(c.input);
    std::string what;
    if (c.cls == "vartype")
        what = vartype(m, t, r);
    else if (c.cls == "rank")
        what = rank(m, t, r);
    else if (c.cls == "dimlen")
        what = dimlen(m, t, r);
    else if (c.cls == "atttype")
        what = atttype(m, t, r);
    else if (c.cls == "omit")
        what = omit(m, t, r);
    else
        what = badvalues(m, t, r);
    // The casegen files are 64-bit-offset (CMAQ) or classic (analysis): keep that.
    std::string bytes;
    const int mode = readfile(path, bytes) && bytes.size() > 3 && bytes[3] == 2 ? NC_64BIT_OFFSET : 0;
    if (save(m, path, mode) != NC_NOERR) return "";
    return what;
}

std::string format(const Case&, const std::string& path, Rng& r)
{
    // A mode of 0 or more is a set of create flags and means the model is stored again in that
    // format. Negative modes mark contents written as raw bytes below.
    struct Kind {
        const char* name;
        int mode;
    };
    static const std::vector<Kind> kinds = {{"classic", 0},
                                            {"64-bit offset", NC_64BIT_OFFSET},
                                            {"CDF5", NC_64BIT_DATA},
                                            {"netCDF-4", NC_NETCDF4},
                                            {"netCDF-4 classic model", NC_NETCDF4 | NC_CLASSIC_MODEL},
                                            {"empty file", -1},
                                            {"not netCDF: random bytes", -2},
                                            {"not netCDF: text", -3},
                                            {"a bare magic number", -4},
                                            {"an HDF5 signature and nothing else", -5}};
    // A valid format other than the file's own.
    std::string bytes;
    if (!readfile(path, bytes) || bytes.size() < 4) return "";
    const int own = bytes.compare(0, 3, "CDF") != 0 ? NC_NETCDF4 : bytes[3] == 2 ? NC_64BIT_OFFSET : 0;
    std::size_t at = r.below(kinds.size());
    // Moves on to the next kind when the draw is the format the file already has.
    if (kinds[at].mode == own) at = (at + 1) % kinds.size();
    const Kind k = kinds[at];
    if (k.mode >= 0) {
        Model m;
        if (load(path, m) != NC_NOERR || save(m, path, k.mode) != NC_NOERR) return "";
        return std::string("stored as ") + k.name;
    }
    // Kind -1 matches none of the branches below and is written as these empty bytes.
    bytes.clear();
    if (k.mode == -2) {
        bytes.resize(1 + r.below(8192));
        for (char& ch : bytes) ch = char(r.next());
    } else if (k.mode == -3) {
        bytes = "netcdf CGRID {\ndimensions:\n\tTSTEP = UNLIMITED ;\n}\n";
    } else if (k.mode == -4) {
        bytes = std::string("CDF") + char(1 + r.below(2));
    } else if (k.mode == -5) {
        // The signature is 8 bytes long and is followed by up to 599 zero bytes.
        bytes = "\x89HDF\r\n\x1a\n";
        bytes.resize(8 + r.below(600), '\0');
    }
    return writefile(path, bytes) ? k.name : "";
}

std::string truncate(const Case&, const std::string& path, Rng& r)
{
    std::string bytes;
    std::vector<HeaderField> fields;
    std::size_t hlen = 0;
    if (!readfile(path, bytes) || !headerfields(bytes, fields, hlen)) return "";
    const std::size_t size = bytes.size();
    std::size_t to = 0;
    std::string what;
    switch (r.below(7)) {
    case 0:
        to = r.below(size);
        what = "at a random point";
        break;
    case 1:
        to = size - 1;
        what = "by one byte";
        break;
    case 2:
        to = size - 4;
        what = "by one value";
        break;
    case 3:
        to = hlen;
        what = "at the end of the header";
        break;
    case 4:
        to = r.below(hlen);
        what = "inside the header";
        break;
    case 5:
        to = size / 2;
        what = "in half";
        break;
    default:
        to = hlen + r.below(size - hlen);
        what = "inside the data";
        break;
    }
    bytes.resize(to);
    return writefile(path, bytes)
               ? "cut " + what + " to " + std::to_string(to) + " of " + std::to_string(size) + " bytes"
               : "";
}

std::string flip(const Case&, const std::string& path, Rng& r)
{
    std::string bytes;
    if (!readfile(path, bytes) || bytes.empty()) return "";
    // Changes stay within the first 400 bytes, or within the whole file if it is shorter.
    const std::size_t span = std::min<std::size_t>(bytes.size(), 400);
    const std::size_t n = 1 + r.below(8);
    std::string where;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = r.below(span);
        // A mask from 1 to 255 has at least one bit set, so each XOR changes the byte it is
        // applied to.
        const std::uint8_t mask = std::uint8_t(1 + r.below(255));
        bytes[at] = char(std::uint8_t(bytes[at]) ^ mask);
        where += (i ? "," : "") + std::to_string(at);
    }
    return writefile(path, bytes) ? std::to_string(n) + " header bytes changed at " + where : "";
}

std::string headerfield(const Case& c, const std::string& path, Rng& r)
{
    std::string bytes;
    std::vector<HeaderField> fields;
    std::size_t hlen = 0;
    if (!readfile(path, bytes) || !headerfields(bytes, fields, hlen)) return "";
    const bool extreme = c.cls == "dimextreme";
    if (extreme) {
        // Only the record count (a third of the cases) and the dimension lengths.
        std::vector<HeaderField> dims;
        const bool records = r.below(3) == 0;
        // The labels compared here are the ones headerfields builds; changing the wording there
        // would leave this list empty and the class without effect.
        for (const HeaderField& f : fields)
            if (f.what == "record count" ? records : !records && f.what.rfind("length of dimension", 0) == 0)
                dims.push_back(f);
        fields = dims;
    }
    if (fields.empty()) return "";
    const std::string what = setfield(bytes, r.pick(fields), r, extreme);
    return writefile(path, bytes) ? what : "";
}

std::string nc4damage(const Case&, const std::string& path, Rng& r)
{
    Model m;
    // The file is first stored as valid netCDF-4, so that the damage hits HDF5 structures instead
    // of a classic header.
    if (load(path, m) != NC_NOERR || save(m, path, NC_NETCDF4) != NC_NOERR) return "";
    std::string bytes;
    if (!readfile(path, bytes) || bytes.empty()) return "";
    std::string what;
    if (r.below(3) == 0) {
        const std::size_t to = r.below(bytes.size());
        what = "netCDF-4, cut to " + std::to_string(to) + " of " + std::to_string(bytes.size()) + " bytes";
        bytes.resize(to);
    } else {
        // Superblock and object headers lie mostly near the start.
        const std::size_t span = r.below(2) ? std::min<std::size_t>(bytes.size(), 4096) : bytes.size();
        const std::size_t n = 1 + r.below(16);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t at = r.below(span);
            bytes[at] = char(std::uint8_t(bytes[at]) ^ std::uint8_t(1 + r.below(255)));
        }
        what = "netCDF-4, " + std::to_string(n) + " bytes changed in the first " + std::to_string(span);
    }
    return writefile(path, bytes) ? what : "";
}

std::string special(const Case&, const std::string& path, Rng& r)
{
    // The path must be free first, because mkfifo, mkdir and symlink all fail on an existing name.
    std::filesystem::remove(path);
    switch (r.below(5)) {
    // Each kind tests opening or reading differently: a plain open of a FIFO for reading waits for
    // a writer, /dev/zero has no end, and a link to itself cannot be resolved.
    case 0: return mkfifo(path.c_str(), 0644) == 0 ? "a FIFO" : "";
    case 1: return mkdir(path.c_str(), 0755) == 0 ? "a directory" : "";
    case 2: return symlink("/dev/zero", path.c_str()) == 0 ? "a link to /dev/zero" : "";
    case 3: return symlink("nowhere/nothing", path.c_str()) == 0 ? "a dangling link" : "";
    default: return symlink(path.c_str(), path.c_str()) == 0 ? "a link to itself" : "";
    }
}

}  // namespace

const std::vector<std::string>& inputs()
{
    // These names also steer targetsof, programof and inputpath, where an unknown name falls into
    // the last branch without an error. A new input needs an entry in each.
    static const std::vector<std::string> all = {"grid", "met2d", "met3d", "restart", "analysis", "urestart"};
    return all;
}

const std::vector<std::string>& classes()
{
    static const std::vector<std::string> all = {"vartype",    "rank",      "dimlen",   "atttype", "omit",
                                                 "nan",        "format",    "truncate", "flip",    "headerfield",
                                                 "dimextreme", "nc4damage", "special"};
    return all;
}

// restart and urestart are the same file, as inputpath shows. They differ in the program that
// reads it and in the names targeted.
std::string programof(const std::string& input)
{
    return input == "analysis" || input == "urestart" ? "updater" : "converter";
}

// Writes a valid set of input files for one program under dir, for mutate to damage afterwards.
// The result is a netCDF status, also when the folders cannot be made.
int writebase(const std::string& program, const std::string& dir)
{
    casegen::CaseOptions opt;
    opt.ncol = NCOL;
    opt.nrow = NROW;
    opt.nlay = NLAY;
    std::error_code ec;
    if (program == "converter") {
        std::filesystem::create_directories(dir + "/out", ec);
        return casegen::writecase(dir, opt, false);
    }
    // inputpath looks for the analysis under gsi and CYCLE, so the last folder here has to name
    // the same cycle.
    for (const char* sub : {"/restart", "/diff", "/gsi/2020070112"}) std::filesystem::create_directories(dir + sub, ec);
    if (ec) return NC_EIO;
    const int status = casegen::writerestart(dir + "/restart/CGRID.nc", opt);
    if (status != NC_NOERR) return status;
    // The analysis moves every cell a little, so a run writes both files.
    std::vector<float> no2(std::size_t(NCOL) * NROW * NLAY);
    // Layers vary slowest and columns fastest, as the index below expects. The factor takes the
    // values 1.05, 1.06 and 1.07: column 2 of row 3 gives (2 + 3) % 3 = 2 and so 1.07.
    for (int l = 0; l < NLAY; ++l)
        for (int r = 0; r < NROW; ++r)
            for (int c = 0; c < NCOL; ++c)
                no2[(std::size_t(l) * NROW + r) * NCOL + c] =
                    float(casegen::value("NO2", c, r, l, 0, opt) * (1.05 + 0.01 * ((c + r) % 3)));
    return casegen::writeanalysis(inputpath("analysis", dir), NCOL, NROW, NLAY, no2.data(), nullptr, nullptr);
}

std::string inputpath(const std::string& input, const std::string& dir)
{
    casegen::CaseOptions opt;
    const casegen::CasePaths p = casegen::casepaths(dir, opt, false);
    if (input == "grid") return p.grid;
    if (input == "met2d") return p.met2d;
    if (input == "met3d") return p.met3d;
    if (input == "analysis") return dir + "/gsi/" + CYCLE + "/sigf00";
    return p.restart;  // restart, urestart
}

std::vector<std::string> environment(const std::string& program, const std::string& dir)
{
    // Strict mode: a failed run ends with a non-zero exit status.
    if (program == "converter")
        return {"METFILEDATE=200701", "GSIOUT=" + dir + "/out",    "METDIR=" + dir + "/met",
                "ITIME=12",           "PATHGRID=" + dir + "/grid", "CMAQRESTART=" + dir + "/restart/CGRID.nc",
                "CMAQGSI_STRICT=1"};
    return {"CMAQRESTART=" + dir + "/restart/CGRID.nc", std::string("GSIDATE=") + CYCLE,
            "CMAQGSIDIFFDIR=" + dir + "/diff", "GSIDIR=" + dir + "/gsi/", "CMAQGSI_STRICT=1"};
}

// The converter takes the cycle as its argument; the updater gets it through GSIDATE in the
// environment.
std::vector<std::string> arguments(const std::string& program)
{
    if (program == "converter") return {CYCLE};
    return {};
}

// Changes the file at path in place and describes the change; empty text means that the class is
// unknown or the mutation could not be made. One generator serves the whole case, so adding,
// removing or reordering a draw changes what existing seeds produce.
std::string mutate(const Case& c, const std::string& path)
{
    Rng r = rngfor(c);
    const std::string& k = c.cls;
    if (k == "vartype" || k == "rank" || k == "dimlen" || k == "atttype" || k == "omit" || k == "nan")
        return structural(c, path, r);
    if (k == "format") return format(c, path, r);
    if (k == "truncate") return truncate(c, path, r);
    if (k == "flip") return flip(c, path, r);
    if (k == "headerfield" || k == "dimextreme") return headerfield(c, path, r);
    if (k == "nc4damage") return nc4damage(c, path, r);
    if (k == "special") return special(c, path, r);
    return "";
}

bool headerfields(const std::string& bytes, std::vector<HeaderField>& fields, std::size_t& headerlen)
{
    FileLayout layout;
    if (!parselayout(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), layout, &fields) ||
        layout.format == 0)
        return false;
    headerlen = std::size_t(layout.headerbytes);
    return true;
}

}  // namespace fuzz
