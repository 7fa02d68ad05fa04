-- Schema of an embedded hub store (one SQLite database per hub).
--
-- Hub tables are named "APPL.TABLE" (application, dot, table) and are reached through the
-- SQL client in the hub's dialect (APPL.TABLE there). Declared types give the client's
-- type codes: CHAR(n) 452, VARCHAR(n) 448, NCHAR(n) 1022, NVARCHAR(n) 1018, INTEGER 496,
-- SMALLINT 500, REAL/DOUBLE 480, BLOB(n) 1008. CHAR and NCHAR columns compare without
-- regard to trailing blanks (COLLATE RTRIM) and come back blank-padded to their width.
-- A table "APPL.TABLE#H" is the history twin of APPL.TABLE (HISTORY() reads it): the
-- same columns preceded by WRITETIME.
-- Tables whose names begin with zwb_ are the store's own and cannot be reached by clients.

-- The store's own facts (one row).
CREATE TABLE zwb_meta (
  NODENAME    TEXT    NOT NULL,   -- the hub's node name (node id of lookups)
  VERSION     INTEGER NOT NULL,   -- hub version (path attribute 100)
  BUILD       INTEGER NOT NULL,   -- hub build (110)
  SERVERLEVEL INTEGER NOT NULL,   -- server level (103)
  VALIDATE    INTEGER NOT NULL,   -- 1: every logon is checked against zwb_users (112)
  LANG1       INTEGER NOT NULL,   -- language-support indicators (11, 12)
  LANG2       INTEGER NOT NULL
);

-- Users of a validating hub: crypt(3) hashes only, never a clear password.
CREATE TABLE zwb_users (
  NAME TEXT PRIMARY KEY NOT NULL,
  HASH TEXT NOT NULL
);

---------------------------------------------------------------------------------------------
-- Situations (monitoring rules), 28 columns.
CREATE TABLE "Q9SRV.TSITDESC" (
  SITNAME      CHAR(32) COLLATE RTRIM NOT NULL,
  TEXT         NVARCHAR(256),
  PDT          NVARCHAR(2000),
  CMD          NVARCHAR(2000),
  SITINFO      NVARCHAR(512),
  ADVISE       NVARCHAR(2000),
  AFFINITIES   CHAR(43) COLLATE RTRIM,
  ALERTLIST    CHAR(32) COLLATE RTRIM,
  AUTOSOPT     CHAR(3) COLLATE RTRIM,
  AUTOSTART    CHAR(4) COLLATE RTRIM,
  DESTNODE     CHAR(32) COLLATE RTRIM,
  DISTRIBUTION VARCHAR(256),
  HUB          CHAR(32) COLLATE RTRIM,
  LOCFLAG      CHAR(1) COLLATE RTRIM,
  LSTCCSID     CHAR(8) COLLATE RTRIM,
  LSTDATE      CHAR(16) COLLATE RTRIM,
  LSTRELEASE   CHAR(8) COLLATE RTRIM,
  LSTUSRPRF    CHAR(10) COLLATE RTRIM,
  NOTIFYARGS   CHAR(1) COLLATE RTRIM,
  NOTIFYOPTS   CHAR(1) COLLATE RTRIM,
  OBJECTLOCK   CHAR(8) COLLATE RTRIM,
  PRNAMES      CHAR(64) COLLATE RTRIM,
  QIBSCOPE     CHAR(1) COLLATE RTRIM,
  REEV_DAYS    CHAR(3) COLLATE RTRIM,
  REEV_TIME    CHAR(6) COLLATE RTRIM,
  REFLEXOK     CHAR(1) COLLATE RTRIM,
  SENDMSGQ     CHAR(8) COLLATE RTRIM,
  SOURCE       CHAR(8) COLLATE RTRIM
);
CREATE INDEX "Q9SRV.TSITDESC.SITNAME" ON "Q9SRV.TSITDESC" (SITNAME);

-- Distribution access list: one row per situation and distribution entry. An insert whose
-- OPERATION is R (start) or T (stop) is a command: it records the situation's state on the
-- node in ZWB.SITSTATE and adds no access-list row.
CREATE TABLE "Q9SRV.TOBJACCL" (
  ACTIVATION CHAR(16) COLLATE RTRIM,
  HUB        CHAR(32) COLLATE RTRIM,
  LOCFLAG    CHAR(1) COLLATE RTRIM,
  LSTDATE    CHAR(16) COLLATE RTRIM,
  LSTRELEASE CHAR(8) COLLATE RTRIM,
  LSTUSRPRF  CHAR(10) COLLATE RTRIM,
  NETID      CHAR(8) COLLATE RTRIM,
  NODEL      CHAR(32) COLLATE RTRIM,
  OBJCLASS   CHAR(4) COLLATE RTRIM,
  OBJECTLOCK CHAR(8) COLLATE RTRIM,
  OBJNAME    CHAR(32) COLLATE RTRIM,
  QIBCLASSID CHAR(4) COLLATE RTRIM,
  OPERATION  CHAR(1) COLLATE RTRIM
);
CREATE INDEX "Q9SRV.TOBJACCL.OBJNAME" ON "Q9SRV.TOBJACCL" (OBJNAME);

-- Situation status history: every event change of a situation on a managed system.
CREATE TABLE "Q9SRV.TSITSTSH" (
  SITNAME    CHAR(32) COLLATE RTRIM NOT NULL,
  ORIGINNODE CHAR(32) COLLATE RTRIM,
  ATOMIZE    NCHAR(128) COLLATE RTRIM,
  TYPE       CHAR(1) COLLATE RTRIM,
  DELTASTAT  CHAR(1) COLLATE RTRIM,
  RESULTS    NVARCHAR(2048),
  LCLTMSTMP  CHAR(16) COLLATE RTRIM,
  GBLTMSTMP  CHAR(16) COLLATE RTRIM,
  LOCFLAG    CHAR(2) COLLATE RTRIM,
  NODE       CHAR(32) COLLATE RTRIM
);
CREATE INDEX "Q9SRV.TSITSTSH.SITNAME" ON "Q9SRV.TSITSTSH" (SITNAME);

-- Current status: the latest status-history row per situation, origin node and atom.
CREATE VIEW "Q9SRV.ISITSTSH" AS
  SELECT SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT, RESULTS, LCLTMSTMP, GBLTMSTMP,
         LOCFLAG, NODE
    FROM "Q9SRV.TSITSTSH"
   WHERE rowid IN (SELECT max(rowid) FROM "Q9SRV.TSITSTSH"
                    GROUP BY rtrim(SITNAME), rtrim(ORIGINNODE), rtrim(ATOMIZE));

-- Templates of a situation and managed objects of a template.
CREATE TABLE "Q9SRV.TTMPLSIT" (
  NAME     CHAR(32) COLLATE RTRIM NOT NULL,   -- situation
  TEMPLATE CHAR(32) COLLATE RTRIM NOT NULL,
  STATE    CHAR(38) COLLATE RTRIM
);
CREATE TABLE "Q9SRV.TMANOBJS" (
  NAME     CHAR(55) COLLATE RTRIM NOT NULL,
  NODE     VARCHAR(256),                      -- node or node-list names separated by ","
  TEMPLATE CHAR(32) COLLATE RTRIM NOT NULL
);

-- Node lists. NODETYPE M (or blank): a member; V: the managing server (thrunode) of the
-- list or managed system named in NODELIST, always the list's last row.
CREATE TABLE "Q9SRV.TNODELST" (
  NODE      CHAR(32) COLLATE RTRIM NOT NULL,
  NODETYPE  CHAR(1) COLLATE RTRIM,
  NODELIST  CHAR(32) COLLATE RTRIM NOT NULL,
  LSTDATE   CHAR(16) COLLATE RTRIM,
  LSTUSRPRF CHAR(10) COLLATE RTRIM
);
CREATE INDEX "Q9SRV.TNODELST.NODELIST" ON "Q9SRV.TNODELST" (NODELIST);

-- Node status: every managing server (THRUNODE = NODE; PRODUCT EM for the hub, SM for a
-- remote managing server) and managed system (THRUNODE = its managing server).
CREATE TABLE "Q9SRV.TNODESTS" (
  NODE     CHAR(32) COLLATE RTRIM NOT NULL,
  THRUNODE CHAR(32) COLLATE RTRIM,
  Q9ONLINE CHAR(1) COLLATE RTRIM,
  PRODUCT  CHAR(2) COLLATE RTRIM,
  VERSION  CHAR(8) COLLATE RTRIM,
  HOSTADDR CHAR(64) COLLATE RTRIM,
  LSTDATE  CHAR(16) COLLATE RTRIM
);
CREATE INDEX "Q9SRV.TNODESTS.NODE" ON "Q9SRV.TNODESTS" (NODE);
CREATE VIEW "Q9SRV.INODESTS" AS
  SELECT NODE, NODE AS ORIGINNODE, THRUNODE, Q9ONLINE, PRODUCT, VERSION, HOSTADDR, LSTDATE
    FROM "Q9SRV.TNODESTS";

-- Action tables: a select whose conditions give ACTSECURE and CLCMD runs the command and
-- answers one row with the command and its return code. Commands: "message:..." records a
-- console message (ZWB.CONSOLE); "thresh:<overrides document>" records threshold overrides
-- (ZWB.THRESH). They are implemented by the store, not stored.
CREATE VIRTUAL TABLE "Q9SRV.CLACTLCL" USING zwb_action;
CREATE VIRTUAL TABLE "Q9SRV.CLACTRMT" USING zwb_action;

---------------------------------------------------------------------------------------------
-- System tables. Routed with AT, a system table answers the rows of the servers named.
CREATE TABLE "SYSTEM.SYSAPPLS" (
  NODE      CHAR(32) COLLATE RTRIM NOT NULL,  -- the managing server the application is on
  APPL_NAME CHAR(8) COLLATE RTRIM NOT NULL,
  VERSION   CHAR(10) COLLATE RTRIM,
  LEVEL     CHAR(2) COLLATE RTRIM,
  TIMESTAMP CHAR(16) COLLATE RTRIM,
  TEXT      CHAR(64) COLLATE RTRIM
);

-- The store's hub tables (filled when the store is made).
CREATE TABLE "SYSTEM.SYSTABLES" (
  APPL_NAME CHAR(8) COLLATE RTRIM NOT NULL,
  TABL_NAME CHAR(12) COLLATE RTRIM NOT NULL,
  TYPE      CHAR(1) COLLATE RTRIM             -- T table, V view, A action table
);

---------------------------------------------------------------------------------------------
-- The store's own records of what the hub's commands did (readable with a select).
CREATE TABLE "ZWB.CONSOLE" (
  SEVERITY  CHAR(16) COLLATE RTRIM,
  CATEGORY  CHAR(32) COLLATE RTRIM,
  MESSAGE   NVARCHAR(2048),
  ACTSECURE CHAR(10) COLLATE RTRIM,
  LCLTMSTMP CHAR(16) COLLATE RTRIM
);
CREATE TABLE "ZWB.THRESH" (
  SITNAME   CHAR(32) COLLATE RTRIM NOT NULL,
  KEYCOL    CHAR(10) COLLATE RTRIM,           -- empty: the override applies to every row
  KEYVALUE  NVARCHAR(256),
  THRCOL    CHAR(10) COLLATE RTRIM NOT NULL,
  THRVALUE  NVARCHAR(256),
  ISDEFAULT CHAR(1) COLLATE RTRIM,            -- Y: the situation's default threshold
  ACTSECURE CHAR(10) COLLATE RTRIM,
  LCLTMSTMP CHAR(16) COLLATE RTRIM
);
CREATE TABLE "ZWB.SITSTATE" (
  SITNAME   CHAR(32) COLLATE RTRIM NOT NULL,
  NODE      CHAR(32) COLLATE RTRIM NOT NULL,
  STATE     CHAR(8) COLLATE RTRIM,            -- STARTED or STOPPED
  OBJCLASS  CHAR(4) COLLATE RTRIM,
  LSTUSRPRF CHAR(10) COLLATE RTRIM,
  LSTDATE   CHAR(16) COLLATE RTRIM,
  PRIMARY KEY (SITNAME, NODE)
);

CREATE TRIGGER "Q9SRV.TOBJACCL.OPERATION" BEFORE INSERT ON "Q9SRV.TOBJACCL"
  WHEN rtrim(NEW.OPERATION) IN ('R', 'T')
BEGIN
  INSERT OR REPLACE INTO "ZWB.SITSTATE" (SITNAME, NODE, STATE, OBJCLASS, LSTUSRPRF, LSTDATE)
    VALUES (rtrim(NEW.OBJNAME), rtrim(NEW.NODEL),
            CASE rtrim(NEW.OPERATION) WHEN 'R' THEN 'STARTED' ELSE 'STOPPED' END,
            NEW.OBJCLASS, NEW.LSTUSRPRF, NEW.LSTDATE);
  SELECT RAISE(IGNORE);
END;

---------------------------------------------------------------------------------------------
-- Demo application: disks, processes and CPUs of the managed systems, with history twins.
CREATE TABLE "DEMO.DISKS" (
  ORIGINNODE CHAR(32) COLLATE RTRIM NOT NULL,  -- the managed system
  TIMESTAMP  CHAR(16) COLLATE RTRIM,           -- CYYMMDDHHMMSSmmm
  MOUNTPT    CHAR(64) COLLATE RTRIM,
  FSTYPE     CHAR(8) COLLATE RTRIM,
  TOTALMB    INTEGER,
  FREEMB     INTEGER,
  PCTUSED    INTEGER,
  INODEPCT   INTEGER
);
CREATE TABLE "DEMO.PROCESSES" (
  ORIGINNODE CHAR(32) COLLATE RTRIM NOT NULL,
  TIMESTAMP  CHAR(16) COLLATE RTRIM,
  PID        INTEGER,
  PROCNAME   CHAR(32) COLLATE RTRIM,
  CMDLINE    NVARCHAR(256),
  USERNAME   CHAR(16) COLLATE RTRIM,
  STATE      CHAR(1) COLLATE RTRIM,            -- R running, S sleeping, Z zombie
  CPUPCT     INTEGER,
  MEMMB      INTEGER,
  THREADS    INTEGER
);
CREATE TABLE "DEMO.CPU" (
  ORIGINNODE CHAR(32) COLLATE RTRIM NOT NULL,
  TIMESTAMP  CHAR(16) COLLATE RTRIM,
  CPUID      INTEGER,                          -- -1: all processors together
  USERPCT    INTEGER,
  SYSPCT     INTEGER,
  IDLEPCT    INTEGER,
  WAITPCT    INTEGER,
  LOAD1      INTEGER                           -- load average times 100 (scale 2)
);

CREATE TABLE "DEMO.DISKS#H" (
  WRITETIME  CHAR(16) COLLATE RTRIM NOT NULL,
  ORIGINNODE CHAR(32) COLLATE RTRIM NOT NULL,
  TIMESTAMP  CHAR(16) COLLATE RTRIM,
  MOUNTPT    CHAR(64) COLLATE RTRIM,
  FSTYPE     CHAR(8) COLLATE RTRIM,
  TOTALMB    INTEGER,
  FREEMB     INTEGER,
  PCTUSED    INTEGER,
  INODEPCT   INTEGER
);
CREATE TABLE "DEMO.PROCESSES#H" (
  WRITETIME  CHAR(16) COLLATE RTRIM NOT NULL,
  ORIGINNODE CHAR(32) COLLATE RTRIM NOT NULL,
  TIMESTAMP  CHAR(16) COLLATE RTRIM,
  PID        INTEGER,
  PROCNAME   CHAR(32) COLLATE RTRIM,
  CMDLINE    NVARCHAR(256),
  USERNAME   CHAR(16) COLLATE RTRIM,
  STATE      CHAR(1) COLLATE RTRIM,
  CPUPCT     INTEGER,
  MEMMB      INTEGER,
  THREADS    INTEGER
);
CREATE TABLE "DEMO.CPU#H" (
  WRITETIME  CHAR(16) COLLATE RTRIM NOT NULL,
  ORIGINNODE CHAR(32) COLLATE RTRIM NOT NULL,
  TIMESTAMP  CHAR(16) COLLATE RTRIM,
  CPUID      INTEGER,
  USERPCT    INTEGER,
  SYSPCT     INTEGER,
  IDLEPCT    INTEGER,
  WAITPCT    INTEGER,
  LOAD1      INTEGER
);

---------------------------------------------------------------------------------------------
-- History warehouse: one row per snapshot that a QX_Export with "warehouse" hands over.
CREATE TABLE SNAPSHOT (
  USERID    CHAR(16) COLLATE RTRIM,
  WRITETIME CHAR(16) COLLATE RTRIM NOT NULL,
  XMLDATA   NVARCHAR(32000)
);
