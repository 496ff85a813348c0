/* A PackageKit backend for the tests only (libpk_backend_pserver_test.so, run by the real packagekitd
 * with --backend=pserver_test): three updates with their details, downloads that take their time with
 * Percentage ticks until they end or are cancelled (what was fetched stays in the backend's cache for
 * the next try), a licence that one package asks for until AcceptEula made it valid, and a chosen role
 * that fails with a PackageKit error code and words. The test steers it with the key file
 * /var/lib/PackageKit/pserver-test-backend.conf (the fixture's own folder), read as each job starts.
 * Everything runs on packagekitd's main loop (GLib timeouts), never on a thread of its own. */
#include <glib.h>
#include <packagekit-glib2/packagekit.h>
#include <string.h>

/* packagekitd's side of the backend interface: the daemon exports these and loads the backend's
 * pk_backend_* functions below by name. Debian ships no header for them. */
typedef struct PkBackend PkBackend;
/* Stays an incomplete type here: the backend passes pointers to jobs on and cannot look inside
   them. */
typedef struct PkBackendJob PkBackendJob;
/* These declarations are written by hand, so the compiler cannot compare them with the daemon's. A
   wrong parameter would show just when the backend runs. */
extern void pk_backend_job_set_percentage(PkBackendJob* job, guint percentage);
extern void pk_backend_job_set_status(PkBackendJob* job, PkStatusEnum status);
extern void pk_backend_job_set_allow_cancel(PkBackendJob* job, gboolean allow_cancel);
extern void pk_backend_job_package(PkBackendJob* job, PkInfoEnum info, const gchar* package_id,
                                   const gchar* summary);
extern void pk_backend_job_update_detail(PkBackendJob* job, const gchar* package_id, gchar** updates,
                                         gchar** obsoletes, gchar** vendor_urls, gchar** bugzilla_urls,
                                         gchar** cve_urls, PkRestartEnum restart, const gchar* update_text,
                                         const gchar* changelog, PkUpdateStateEnum state, const gchar* issued,
                                         const gchar* updated);
extern void pk_backend_job_details(PkBackendJob* job, const gchar* package_id, const gchar* summary,
                                   const gchar* license, PkGroupEnum group, const gchar* description,
                                   const gchar* url, gulong size);
/* Takes a printf format, so text from outside must be passed as an argument to "%s". */
extern void pk_backend_job_error_code(PkBackendJob* job, PkErrorEnum error_code, const gchar* format, ...);
extern void pk_backend_job_eula_required(PkBackendJob* job, const gchar* eula_id, const gchar* package_id,
                                         const gchar* vendor_name, const gchar* license_agreement);
extern void pk_backend_job_finished(PkBackendJob* job);
extern gpointer pk_backend_job_get_backend(PkBackendJob* job);
extern gboolean pk_backend_is_eula_valid(PkBackend* backend, const gchar* eula_id);

#define STEERING_FILE "/var/lib/PackageKit/pserver-test-backend.conf"
/* One step of a running job; ticksOf() turns seconds into steps of this length. */
#define TICK_MILLISECONDS 100

/* One row describes an update for get_updates, get_update_detail, get_details and the licence
   check alike, so the answers agree with each other. */
typedef struct {
    const char* id;
    const char* installed; /* the installed package's id */
    PkInfoEnum info;
    PkRestartEnum restart;
    const char* summary;
    const char* text;
    const char* changelog;
    const char* issued;
    /* In bytes; PackageKitServiceTest.cpp works out its expected byte counts from the 48000000 of
       the tools package. */
    gulong size;
    const char* eula; /* the licence this update asks for, or NULL */
} Update;

/* The ids, installed versions and licence id are repeated in PackageKitServiceTest.cpp.
   pk_backend_get_updates() reports the rows in this order. */
static const Update updates[] = {
    {"orvik-tools;2.4.0-1;amd64;orvik-stable", "orvik-tools;2.3.1-1;amd64;installed",
     PK_INFO_ENUM_ENHANCEMENT, PK_RESTART_ENUM_NONE, "Command line tools for Orvik",
     "Faster search in the tools' index.", "* 2.4.0: search index rebuilt", "2026-12-20T10:00:00Z", 48000000,
     NULL},
    {"orvik-studio;5.0.0-1;amd64;orvik-stable", "orvik-studio;4.2.0-3;amd64;installed", PK_INFO_ENUM_BUGFIX,
     PK_RESTART_ENUM_NONE, "Orvik Studio", "Fixes a crash when a project is opened twice.",
     "* 5.0.0: project loading mended", "2026-12-28T09:30:00Z", 120000000, "orvik-studio-eula-5"},
    {"orvik-kernel;6.1.69-1;amd64;orvik-security", "orvik-kernel;6.1.66-1;amd64;installed",
     PK_INFO_ENUM_SECURITY, PK_RESTART_ENUM_SYSTEM, "The Orvik kernel", "Closes two security holes.",
     "* 6.1.69: CVE fixes", "2027-01-02T08:00:00Z", 70000000, NULL},
};
#define UPDATE_COUNT (sizeof updates / sizeof updates[0])

/* A job that runs over several ticks: a refresh, a download or an update. */
typedef struct {
    /* Belongs to packagekitd; endRunning() frees the other parts but not this. */
    PkBackendJob* job;
    PkRoleEnum role;
    /* An own copy, or NULL for a refresh, which has no packages. */
    gchar** ids;
    /* The id of the GLib timeout, or 0 when there is none to remove. */
    guint source;
    /* ticks is at least 1, as ticksOf() ensures, because tick() divides by it. */
    guint ticks, done;
    guint from; /* a download's percent fetched before it started */
} RunningJob;

/* Owns the jobs under way. It needs no lock, since timeouts and calls run on the same main loop. */
static GList* running;
/* What each package's downloads fetched so far, in percent: the backend's stand-in for a package cache. */
static GHashTable* fetched;
/* Ids of updates installed since this process started, used as a set. Like fetched, it lives in
   memory alone, so a restarted packagekitd offers all three updates again. */
static GHashTable* installedIds;

/* Compares the whole id, version and repository included. The result points into the static table
   and must not be freed; NULL means an unknown package. */
static const Update* updateOf(const char* id) {
    for (size_t i = 0; i < UPDATE_COUNT; ++i) {
        if (strcmp(updates[i].id, id) == 0) return &updates[i];
    }
    return NULL;
}

/* A missing or unreadable file is no error: the key file just stays without keys and the callers
   use their defaults. The caller frees the result. */
static GKeyFile* steering(void) {
    GKeyFile* file = g_key_file_new();
    g_key_file_load_from_file(file, STEERING_FILE, G_KEY_FILE_NONE, NULL);
    return file;
}

/* How long a role's job lasts, from the steering file's [role] seconds (default given). */
static guint ticksOf(PkRoleEnum role, double fallback) {
    /* Examples: 0.5 seconds give 5 ticks, 30 seconds give 300, and 0.05 seconds would give 0 and
       is raised to 1. */
    GKeyFile* file = steering();
    GError* error = NULL;
    double seconds = g_key_file_get_double(file, pk_role_enum_to_string(role), "seconds", &error);
    /* The error tells a missing or malformed value from a real 0, since the getter returns 0 in
       both cases. */
    if (error != NULL) {
        seconds = fallback;
        g_error_free(error);
    }
    g_key_file_free(file);
    const guint ticks = (guint)(seconds * 1000 / TICK_MILLISECONDS);
    return ticks > 0 ? ticks : 1;
}

/* The steering file's [fail] role=ROLE error=ERROR words=TEXT: that role ends with that error. */
static gboolean failsHere(PkBackendJob* job, PkRoleEnum role) {
    /* When this returns TRUE the job has already had its error and its end, so the caller must
       return at once and not start or finish it again. */
    GKeyFile* file = steering();
    gchar* failing = g_key_file_get_string(file, "fail", "role", NULL);
    gboolean fails = failing != NULL && pk_role_enum_from_string(failing) == role;
    if (fails) {
        gchar* error = g_key_file_get_string(file, "fail", "error", NULL);
        gchar* words = g_key_file_get_string(file, "fail", "words", NULL);
        /* The error goes out before the job is finished. The words pass through "%s" so that a
           percent sign in them is not read as a format. */
        pk_backend_job_error_code(
            job, error != NULL ? pk_error_enum_from_string(error) : PK_ERROR_ENUM_INTERNAL_ERROR, "%s",
            words != NULL ? words : "The test backend was told to fail");
        pk_backend_job_finished(job);
        g_free(error);
        g_free(words);
    }
    g_free(failing);
    g_key_file_free(file);
    return fails;
}

/* Frees the work and takes it off the list but tells the daemon nothing; the caller still has to
   finish the job. The timeout goes first, as tick() would otherwise run on freed memory. */
static void endRunning(RunningJob* work) {
    if (work->source != 0) g_source_remove(work->source);
    running = g_list_remove(running, work);
    g_strfreev(work->ids);
    g_free(work);
}

static void completeJob(RunningJob* work) {
    /* Kept in a local variable because endRunning() frees work before the job is finished. */
    PkBackendJob* job = work->job;
    for (gchar** id = work->ids; id != NULL && *id != NULL; ++id) {
        const Update* update = updateOf(*id);
        const char* summary = update != NULL ? update->summary : "";
        if (work->role == PK_ROLE_ENUM_DOWNLOAD_PACKAGES) {
            /* The table owns the copied key. When the id is already there, GLib frees the new copy
               and replaces just the value. */
            g_hash_table_insert(fetched, g_strdup(*id), GUINT_TO_POINTER(100));
            pk_backend_job_package(job, PK_INFO_ENUM_FINISHED, *id, summary);
        } else if (work->role == PK_ROLE_ENUM_UPDATE_PACKAGES) {
            /* From now on get_updates leaves this id out. */
            g_hash_table_add(installedIds, g_strdup(*id));
            pk_backend_job_package(job, PK_INFO_ENUM_UPDATING, *id, summary);
        }
    }
    /* The timeout that is running ends through tick()'s return value, so endRunning() must not
       remove it as well. */
    work->source = 0;
    endRunning(work);
    pk_backend_job_finished(job);
}

/* Runs once every 100 ms for each job. A download's progress is recorded for its first package
   alone; completeJob() sets all of them to 100. */
static gboolean tick(gpointer data) {
    RunningJob* work = data;
    ++work->done;
    if (work->role == PK_ROLE_ENUM_DOWNLOAD_PACKAGES && work->ids != NULL && work->ids[0] != NULL) {
        /* Spreads the part still missing over the ticks: from 3 percent, tick 150 of 300 gives 3 +
           97 * 150 / 300 = 51 in whole numbers. The cap at 99 keeps 100 for a finished download. */
        guint percent = work->from + (100 - work->from) * work->done / work->ticks;
        if (percent > 99) percent = 99;
        /* Stored at each tick, so a cancel at any moment leaves the reached percentage for the
           next try. */
        g_hash_table_insert(fetched, g_strdup(work->ids[0]), GUINT_TO_POINTER(percent));
        pk_backend_job_set_percentage(work->job, percent);
    } else {
        /* With 5 ticks this reports 20, 40, 60, 80 and 99. */
        pk_backend_job_set_percentage(work->job, MIN(99, 100 * work->done / work->ticks));
    }
    if (work->done < work->ticks) return G_SOURCE_CONTINUE;
    completeJob(work);
    /* work has been freed by now and must not be touched. */
    return G_SOURCE_REMOVE;
}

/* Puts the job on the list and returns at once; tick() does the rest from the main loop. The job
   must not be finished by the caller. */
static void startRunning(PkBackendJob* job, PkRoleEnum role, gchar** ids, guint ticks, PkStatusEnum status) {
    RunningJob* work = g_new0(RunningJob, 1);
    work->job = job;
    work->role = role;
    /* The ids are needed over many ticks, so they are copied and do not depend on the caller's
       array. */
    work->ids = g_strdupv(ids);
    work->ticks = ticks;
    running = g_list_prepend(running, work);
    /* Lets a Cancel through while the job runs, which pausing and cancelling a download rely on. */
    pk_backend_job_set_allow_cancel(job, TRUE);
    pk_backend_job_set_status(job, status);
    /* A download starts from what an earlier one fetched. */
    const guint from = role == PK_ROLE_ENUM_DOWNLOAD_PACKAGES && ids != NULL && ids[0] != NULL
                           ? GPOINTER_TO_UINT(g_hash_table_lookup(fetched, ids[0]))
                           : 0;
    /* An id that was not fetched before is missing from the table, and the NULL it gives reads as
       0. */
    work->from = from;
    pk_backend_job_set_percentage(job, from);
    work->source = g_timeout_add(TICK_MILLISECONDS, tick, work);
}

/* ---- What packagekitd loads by name ---- */

const gchar* pk_backend_get_description(PkBackend* backend) {
    (void)backend;
    return "pServer's test backend";
}

const gchar* pk_backend_get_author(PkBackend* backend) {
    (void)backend;
    return "pServer";
}

gboolean pk_backend_supports_parallelization(PkBackend* backend) {
    (void)backend;
    /* Tells packagekitd not to run this backend's jobs side by side. */
    return FALSE;
}

void pk_backend_initialize(GKeyFile* conf, PkBackend* backend) {
    (void)conf;
    (void)backend;
    /* The keys are copies freed by the table. The values are numbers stored in the pointers, so
       they have no destroy function. */
    fetched = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    installedIds = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
}

/* Running jobs are ended before the tables go, since a later tick would write into them.
   endRunning() takes each entry off the list, which ends the loop. */
void pk_backend_destroy(PkBackend* backend) {
    (void)backend;
    while (running != NULL) endRunning(running->data);
    g_hash_table_destroy(fetched);
    g_hash_table_destroy(installedIds);
}

PkBitfield pk_backend_get_groups(PkBackend* backend) {
    (void)backend;
    return pk_bitfield_value(PK_GROUP_ENUM_SYSTEM);
}

PkBitfield pk_backend_get_filters(PkBackend* backend) {
    (void)backend;
    return pk_bitfield_value(PK_FILTER_ENUM_INSTALLED);
}

gchar** pk_backend_get_mime_types(PkBackend* backend) {
    (void)backend;
    /* One zeroed slot is an empty list with its terminating NULL. */
    return g_new0(gchar*, 1);
}

void pk_backend_cancel(PkBackend* backend, PkBackendJob* job) {
    (void)backend;
    /* Finds the work by its job. A job that is not on the list, because it has already ended, is
       left alone. */
    for (GList* entry = running; entry != NULL; entry = entry->next) {
        RunningJob* work = entry->data;
        if (work->job != job) continue;
        /* Frees the list entry as well, so the loop must not go on from it; hence the return
           below. The fetched percentage stays, and a new download of the same package goes on from
           there. */
        endRunning(work);
        pk_backend_job_error_code(job, PK_ERROR_ENUM_TRANSACTION_CANCELLED,
                                  "The test backend's job was cancelled");
        pk_backend_job_finished(job);
        return;
    }
}

void pk_backend_refresh_cache(PkBackend* backend, PkBackendJob* job, gboolean force) {
    (void)backend;
    (void)force;
    /* failsHere() has already finished the job when it returns TRUE. Otherwise the refresh runs
       for 5 ticks unless the steering file says more or less. */
    if (failsHere(job, PK_ROLE_ENUM_REFRESH_CACHE)) return;
    startRunning(job, PK_ROLE_ENUM_REFRESH_CACHE, NULL, ticksOf(PK_ROLE_ENUM_REFRESH_CACHE, 0.5),
                 PK_STATUS_ENUM_REFRESH_CACHE);
}

void pk_backend_get_updates(PkBackend* backend, PkBackendJob* job, PkBitfield filters) {
    (void)backend;
    (void)filters;
    if (failsHere(job, PK_ROLE_ENUM_GET_UPDATES)) return;
    for (size_t i = 0; i < UPDATE_COUNT; ++i) {
        /* An installed update drops out of the list at the next check. */
        if (!g_hash_table_contains(installedIds, updates[i].id))
            pk_backend_job_package(job, updates[i].info, updates[i].id, updates[i].summary);
    }
    pk_backend_job_finished(job);
}

void pk_backend_get_update_detail(PkBackend* backend, PkBackendJob* job, gchar** package_ids) {
    (void)backend;
    for (gchar** id = package_ids; *id != NULL; ++id) {
        const Update* update = updateOf(*id);
        /* Unknown ids are passed over; the job still finishes normally with the details of the
           others. */
        if (update == NULL) continue;
        /* The package being replaced; its version is what the service shows as installed. The cast
           just drops const to fit the interface. */
        gchar* replaces[] = {(gchar*)update->installed, NULL};
        pk_backend_job_update_detail(job, update->id, replaces, NULL, NULL, NULL, NULL, update->restart,
                                     update->text, update->changelog, PK_UPDATE_STATE_ENUM_STABLE,
                                     update->issued, update->issued);
    }
    pk_backend_job_finished(job);
}

void pk_backend_get_details(PkBackend* backend, PkBackendJob* job, gchar** package_ids) {
    (void)backend;
    for (gchar** id = package_ids; *id != NULL; ++id) {
        const Update* update = updateOf(*id);
        if (update == NULL) continue;
        /* The one place where the size is reported; get_updates does not carry it. */
        pk_backend_job_details(job, update->id, update->summary, "proprietary", PK_GROUP_ENUM_SYSTEM,
                               update->text, "https://orvik.example/", update->size);
    }
    pk_backend_job_finished(job);
}

void pk_backend_download_packages(PkBackend* backend, PkBackendJob* job, gchar** package_ids,
                                  const gchar* directory) {
    (void)backend;
    (void)directory;
    if (failsHere(job, PK_ROLE_ENUM_DOWNLOAD_PACKAGES)) return;
    /* Without steering a download takes 2 seconds, which is 20 ticks. */
    startRunning(job, PK_ROLE_ENUM_DOWNLOAD_PACKAGES, package_ids, ticksOf(PK_ROLE_ENUM_DOWNLOAD_PACKAGES, 2),
                 PK_STATUS_ENUM_DOWNLOAD);
}

void pk_backend_update_packages(PkBackend* backend, PkBackendJob* job, PkBitfield transaction_flags,
                                gchar** package_ids) {
    (void)transaction_flags;
    /* The licences are looked at before anything starts, so one that was not accepted ends the
       whole job with no package installed. */
    for (gchar** id = package_ids; *id != NULL; ++id) {
        const Update* update = updateOf(*id);
        /* The order matters: the licence id is read after the row is known to exist, and the
           daemon is asked just when there is a licence. */
        if (update == NULL || update->eula == NULL || pk_backend_is_eula_valid(backend, update->eula))
            continue;
        /* The demand for the licence comes before the error, and the job ends here. Once
           AcceptEula has made the id valid, a new update job passes this loop. */
        pk_backend_job_eula_required(job, update->eula, update->id, "Orvik Software",
                                     "Orvik Studio may be used on one computer per licence.");
        pk_backend_job_error_code(job, PK_ERROR_ENUM_NO_LICENSE_AGREEMENT,
                                  "The licence of %s was not accepted", update->id);
        pk_backend_job_finished(job);
        return;
    }
    /* Comes after the licence loop, so a pending licence is reported even when this role is told
       to fail. */
    if (failsHere(job, PK_ROLE_ENUM_UPDATE_PACKAGES)) return;
    startRunning(job, PK_ROLE_ENUM_UPDATE_PACKAGES, package_ids, ticksOf(PK_ROLE_ENUM_UPDATE_PACKAGES, 1),
                 PK_STATUS_ENUM_UPDATE);
}
