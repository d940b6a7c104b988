// Launcher languages against real `langs` folders: the built-in files written once and never
// over a user's edits, which files load, the saved choice, and language files as the user
// data they are (bad entries skipped one by one, formats checked against their source).
#include "nx/runtime/launcher_lang.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include <cjson/cJSON.h>

#include "common/log_capture.h"
#include "common/tmp_dir.h"

namespace {

struct LangTest : ::testing::Test {
    TmpDir dir{"lang"};
    std::string folder = dir.path + "/";
    std::string langs = dir / "langs";
    std::string ini = dir / "TROQ.ini";

    void lang_file(const std::string &id, const std::string &json)
    {
        kiv_mkdirs(langs.c_str());
        ASSERT_TRUE(put_file(langs + "/" + id + ".json", json));
    }
    int init() { return launcher_lang_init(folder.c_str(), ini.c_str()); }
    int find(const char *id)
    {
        for (int i = 0; i < launcher_lang_count(); i++) {
            launcher_lang_set(i);
            if (!strcmp(launcher_lang_id(), id))
                return i;
        }
        return -1;
    }
};

} // namespace

TEST_F(LangTest, BuiltInFilesAreWrittenOnceAndNeverOverAUsersEdits)
{
    ASSERT_EQ(init(), 1);
    for (const LauncherBuiltin &b : g_launcher_builtin) {
        std::string got = get_file(langs + "/" + b.id + ".json");
        EXPECT_EQ(got, std::string((const char *)b.data, b.size)) << b.id;
    }
    EXPECT_EQ(launcher_lang_count(), 3);
    EXPECT_STREQ(launcher_lang_id(), "es"); // the default choice

    // An edit survives every later start; a deleted file comes back.
    std::string edited = R"({"name":"English","strings":{"&Jugar":"&Go"}})";
    ASSERT_TRUE(put_file(langs + "/en.json", edited));
    ASSERT_EQ(unlink((langs + "/ja.json").c_str()), 0);
    ASSERT_EQ(init(), 1);
    EXPECT_EQ(get_file(langs + "/en.json"), edited);
    EXPECT_EQ(get_file(langs + "/ja.json"),
              std::string((const char *)g_launcher_builtin[2].data, g_launcher_builtin[2].size));
    ASSERT_TRUE(launcher_lang_set(find("en")));
    EXPECT_STREQ(launcher_text("&Jugar"), "&Go");
}

TEST_F(LangTest, BuiltInFilesTranslateTheSameTexts)
{
    // Every built-in file gives a translation for the same source texts, and each keeps the
    // source's format conversions.
    std::vector<std::vector<std::string>> keys;
    for (const LauncherBuiltin &b : g_launcher_builtin) {
        cJSON *j = cJSON_ParseWithLength((const char *)b.data, b.size);
        ASSERT_TRUE(j) << b.id;
        std::vector<std::string> k;
        const cJSON *e;
        cJSON_ArrayForEach(e, cJSON_GetObjectItem(j, "strings"))
        {
            ASSERT_TRUE(cJSON_IsString(e)) << b.id << ": " << e->string;
            EXPECT_TRUE(launcher_same_conversions(e->string, e->valuestring))
                << b.id << ": " << e->string;
            k.push_back(e->string);
        }
        cJSON_Delete(j);
        keys.push_back(k);
    }
    EXPECT_EQ(keys[0], keys[1]);
    EXPECT_EQ(keys[0], keys[2]);
    EXPECT_GT(keys[0].size(), 60u);
}

TEST_F(LangTest, WhichFilesLoad)
{
    lang_file("fr", R"({"name":"Français","strings":{"Salir":"Quitter"}})");
    lang_file("nostrings", R"({"name":"Nothing"})");
    lang_file("noname", R"({"strings":{}})");
    lang_file("broken", R"({"name":"Broken","strings":{)");
    lang_file("big", std::string(R"({"name":"Big","strings":{}, "pad":")") +
                         std::string(LANG_FILE_MAX, 'x') + "\"}");
    lang_file("a", R"({"name":"Too short a file name","strings":{}})"); // "a.json": 6 is the least
    kiv_mkdirs((langs + "/folder.json").c_str());
    ASSERT_TRUE(put_file(langs + "/notes.txt", "not a language"));
    LogCapture log;
    ASSERT_EQ(init(), 1);
    EXPECT_EQ(launcher_lang_count(), 5) << "es, en, ja, fr and a";
    EXPECT_GE(find("fr"), 0);
    EXPECT_GE(find("a"), 0);
    for (const char *id : {"nostrings", "noname", "broken", "big", "folder"})
        EXPECT_LT(find(id), 0) << id;
    ASSERT_TRUE(launcher_lang_set(find("fr")));
    EXPECT_STREQ(launcher_lang_name(launcher_lang_current()), "Français");
    EXPECT_STREQ(launcher_text("Salir"), "Quitter");
    EXPECT_NE(log.text().find("big.json skipped: larger than 1 MiB"), std::string::npos)
        << log.text();
}

TEST_F(LangTest, SavedChoice)
{
    struct Row {
        const char *saved;
        const char *chosen;
    } rows[] = {
        {"EN", "en"}, // the comparison ignores case
        {"ja", "ja"},
        {"xx", "en"}, // a name no file has: the first language listed (sorted by name)
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.saved);
        ASSERT_TRUE(put_file(ini, std::string("[Launcher]\nui_language=") + r.saved + "\n"));
        ASSERT_EQ(init(), 1);
        EXPECT_STREQ(launcher_lang_id(), r.chosen);
    }
    // Saving writes the current language back into the settings file, other keys kept.
    ASSERT_TRUE(put_file(ini, "[Graphics]\nvsync=0\n[Launcher]\nui_language=es\n"));
    ASSERT_EQ(init(), 1);
    ASSERT_TRUE(launcher_lang_set(find("ja")));
    ASSERT_EQ(launcher_lang_save(ini.c_str()), 1);
    EXPECT_EQ(get_file(ini), "[Graphics]\nvsync=0\n[Launcher]\nui_language=ja\n");
}

TEST_F(LangTest, OnlyTheFirst32FilesLoad)
{
    for (int i = 0; i < 40; i++) {
        char id[16];
        snprintf(id, sizeof id, "l%02d", i);
        lang_file(id, std::string(R"({"name":")") + id + R"(","strings":{}})");
    }
    ASSERT_EQ(init(), 1);
    EXPECT_EQ(launcher_lang_count(), LANG_MAX);
    EXPECT_GE(find("l28"), 0) << "en, es, ja and l00..l28 sort first";
    EXPECT_LT(find("l29"), 0);
}

TEST_F(LangTest, NoLanguageAtAll)
{
    // The folder cannot hold files: `langs` is a file.
    ASSERT_TRUE(put_file(langs, "in the way"));
    EXPECT_EQ(init(), 0);
    EXPECT_STREQ(launcher_lang_id(), "auto");
    EXPECT_STREQ(launcher_text("Salir"), "Salir");
    EXPECT_EQ(launcher_text(nullptr), nullptr);
}

// A language file is user data: each bad entry is skipped with one log line and its source
// text shows; the good entries of the same file still translate.
TEST_F(LangTest, BadEntriesShowTheSourceText)
{
    std::string longtext(LANG_TEXT_MAX + 1, 'x');
    std::string json = std::string(R"({"name":"Test","strings":{)") + R"("Salir":"Exit",)" +
                       R"("Aplicar":7,)" +                     // not a text
                       R"("Cerrar":")" + longtext + R"(",)" +  // too long
                       "\"Subir\":\"\xff\xfe\"," +             // not UTF-8
                       "\"\xc3\":\"x\"," +                     // a source that is not UTF-8
                       R"j("%ls (actual)":"%s (current)",)j" + // other conversion
                       R"("Bajar":"%n%n%n",)" +                // conversions the source lacks
                       R"("Tipo":"Kind %ls",)" +               // a conversion the source lacks
                       R"("Nombre":"First",)" + R"("Nombre":"Name",)" + // given twice: the last
                       R"("Mods":"Mods %% 100")" +                      // "%%" is no conversion
                       "}}";
    lang_file("zz", json);
    ASSERT_EQ(init(), 1);
    LogCapture log;
    ASSERT_TRUE(launcher_lang_set(find("zz")));
    struct Row {
        const char *source, *shown;
    } rows[] = {
        {"Salir", "Exit"},
        {"Aplicar", "Aplicar"},
        {"Cerrar", "Cerrar"},
        {"Subir", "Subir"},
        {"%ls (actual)", "%ls (actual)"},
        {"Bajar", "Bajar"},
        {"Tipo", "Tipo"},
        {"Nombre", "Name"},
        {"Mods", "Mods %% 100"},
        {"Juego", "Juego"}, // missing from the file
    };
    for (const Row &r : rows)
        EXPECT_STREQ(launcher_text(r.source), r.shown) << r.source;
    std::string text = log.text();
    for (const char *skipped :
         {"\"Cerrar\"", "\"Subir\"", "\"%ls (actual)\"", "\"Bajar\"", "\"Tipo\""})
        EXPECT_NE(text.find(std::string("entry ") + skipped), std::string::npos) << skipped;
    EXPECT_NE(text.find("entry \"?\" skipped"), std::string::npos)
        << "the source that is not UTF-8";
    EXPECT_EQ(text.find("\"Aplicar\""), std::string::npos)
        << "values that are not texts are ignored";

    // The one "%ls" of a format is filled in as text: a '%' in the argument stays as it is.
    char *t = launcher_text_arg("%ls (actual)", "1.25 %s %n");
    EXPECT_STREQ(t, "1.25 %s %n (actual)");
    free(t);
}

TEST(LangConversions, Table)
{
    struct Row {
        const char *a, *b;
        int same;
    } rows[] = {
        {"%ls (actual)", "%ls (current)", 1},
        {"%ls (actual)", "%s (current)", 0},
        {"%ls (actual)", "(current)", 0},
        {"%u / %u  ·  %d%%", "%u of %u, %d%%", 1},
        {"%u / %u", "%u / %d", 0},
        {"%.1f MiB", "%.2f MiB", 1}, // precision and width change no argument
        {"%*d", "%d", 0},            // a width from the arguments takes one more
        {"&Zona muerta (%):", "&Dead zone (%):", 1},
        {"50 %", "50 %", 1},
        {"100 % (nativa)", "100 %", 1},
        {"texto", "text %n", 0},
        {"texto", "text %s", 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(launcher_same_conversions(r.a, r.b), r.same) << r.a << " | " << r.b;
}
