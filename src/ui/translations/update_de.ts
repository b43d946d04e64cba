<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>MainWindow</name>
    <message>
        <source>Harrowdin 3 Client Update</source>
        <translation>Harrowdin 3 – Client-Aktualisierung</translation>
    </message>
    <message>
        <source>Details</source>
        <translation>Details</translation>
    </message>
    <message>
        <source>Stable</source>
        <translation>Stabil</translation>
    </message>
    <message>
        <source>Beta</source>
        <translation>Beta</translation>
    </message>
    <message>
        <source>Alpha</source>
        <translation>Alpha</translation>
    </message>
    <message>
        <source>Update to Harrowdin %1</source>
        <translation>Aktualisierung auf Harrowdin %1</translation>
    </message>
    <message>
        <source>You are currently on &lt;strong&gt;%1 channel&lt;/strong&gt;.</source>
        <translation>Sie verwenden derzeit den &lt;strong&gt;Kanal „%1“&lt;/strong&gt;.</translation>
    </message>
    <message>
        <source>Update cancelled</source>
        <translation>Aktualisierung abgebrochen</translation>
    </message>
    <message>
        <source>Could not start the new updater in %1. The update continues at the next start of the updater.</source>
        <translation>Das neue Aktualisierungsprogramm in %1 konnte nicht gestartet werden. Die Aktualisierung wird beim nächsten Start des Aktualisierungsprogramms fortgesetzt.</translation>
    </message>
    <message>
        <source>Question</source>
        <translation>Frage</translation>
    </message>
    <message>
        <source>&lt;p&gt;Update in progress.&lt;/p&gt;&lt;p&gt;Are you sure you want to abort?&lt;/p&gt;</source>
        <translation>&lt;p&gt;Die Aktualisierung läuft.&lt;/p&gt;&lt;p&gt;Möchten Sie sie wirklich abbrechen?&lt;/p&gt;</translation>
    </message>
    <message>
        <source>Confirm reboot</source>
        <translation>Neustart bestätigen</translation>
    </message>
    <message>
        <source>&lt;p&gt;A computer restart is required to proceed with the client update. If you do not reboot now, the Harrowdin update will be cancelled.&lt;/p&gt;&lt;p&gt;Do you want to reboot now?&lt;/p&gt;</source>
        <translation>&lt;p&gt;Um die Aktualisierung des Clients fortzusetzen, muss der Computer neu gestartet werden. Wenn Sie jetzt nicht neu starten, wird die Harrowdin-Aktualisierung abgebrochen.&lt;/p&gt;&lt;p&gt;Möchten Sie jetzt neu starten?&lt;/p&gt;</translation>
    </message>
    <message>
        <source>Step two of two: updating the Harrowdin client</source>
        <translation>Schritt zwei von zwei: Der Harrowdin-Client wird aktualisiert</translation>
    </message>
    <message>
        <source>Step one of two: updating the updater first</source>
        <translation>Schritt eins von zwei: Zuerst wird das Aktualisierungsprogramm aktualisiert</translation>
    </message>
    <message>
        <source>Step one of two: updating the updater first, on the way to %1</source>
        <translation>Schritt eins von zwei: Zuerst wird das Aktualisierungsprogramm aktualisiert, auf dem Weg zu %1</translation>
    </message>
    <message>
        <source>The update did not complete. Push &quot;Details&quot; to check reasons.</source>
        <translation>Die Aktualisierung wurde nicht abgeschlossen. Klicken Sie auf „Details“, um die Gründe zu sehen.</translation>
    </message>
    <message>
        <source>Update failed</source>
        <translation>Aktualisierung fehlgeschlagen</translation>
    </message>
    <message>
        <source>Retry goes on with the files already downloaded. Close ends the update; the next start of the updater goes on from there too.</source>
        <translation>„Wiederholen“ macht mit den bereits heruntergeladenen Dateien weiter. „Schließen“ beendet die Aktualisierung; der nächste Start des Aktualisierungsprogramms macht ebenfalls dort weiter.</translation>
    </message>
    <message>
        <source>GB</source>
        <translation>GB</translation>
    </message>
    <message>
        <source>MB</source>
        <translation>MB</translation>
    </message>
    <message>
        <source>kB</source>
        <translation>kB</translation>
    </message>
    <message>
        <source>%1 of %2 %3, %4 %5/s</source>
        <translation>%1 von %2 %3, %4 %5/s</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>Error</source>
        <translation>Fehler</translation>
    </message>
    <message>
        <source>Invalid version nr (%1)</source>
        <translation>Ungültige Versionsnummer (%1)</translation>
    </message>
    <message>
        <source>Update server returned no version</source>
        <translation>Der Aktualisierungsserver hat keine Version gemeldet</translation>
    </message>
    <message>
        <source>The latest client version could not be found out.</source>
        <translation>Die neueste Client-Version konnte nicht ermittelt werden.</translation>
    </message>
</context>
</TS>
