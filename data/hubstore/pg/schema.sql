-- The PostgreSQL part of a hub store, run after the tables of ../schema.sql were made with the
-- server's types (CHAR and NCHAR as bpchar, which compares without regard to trailing blanks as
-- COLLATE RTRIM does there; VARCHAR and NVARCHAR as text: widths are the client's, which cuts
-- values when it reads them). What follows is written there in SQLite's own terms.
-- Tables whose names begin with zwb_ are the store's own and cannot be reached by clients.

-- Status history keeps its rows in a table with an insertion sequence (the embedded store's
-- rowid), behind a view of the hub's columns that takes inserts, updates and deletes.
ALTER TABLE "Q9SRV.TSITSTSH" RENAME TO "zwb_base.Q9SRV.TSITSTSH";
ALTER TABLE "zwb_base.Q9SRV.TSITSTSH" ADD COLUMN zwb_seq bigserial;
CREATE VIEW "Q9SRV.TSITSTSH" AS
  SELECT SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT, RESULTS, LCLTMSTMP, GBLTMSTMP,
         LOCFLAG, NODE
    FROM "zwb_base.Q9SRV.TSITSTSH";

-- Current status: the latest status-history row per situation, origin node and atom.
CREATE VIEW "Q9SRV.ISITSTSH" AS
  SELECT SITNAME, ORIGINNODE, ATOMIZE, TYPE, DELTASTAT, RESULTS, LCLTMSTMP, GBLTMSTMP,
         LOCFLAG, NODE
    FROM "zwb_base.Q9SRV.TSITSTSH"
   WHERE zwb_seq IN (SELECT max(zwb_seq) FROM "zwb_base.Q9SRV.TSITSTSH"
                      GROUP BY rtrim(SITNAME), rtrim(ORIGINNODE), rtrim(ATOMIZE));

CREATE VIEW "Q9SRV.INODESTS" AS
  SELECT NODE, NODE AS ORIGINNODE, THRUNODE, Q9ONLINE, PRODUCT, VERSION, HOSTADDR, LSTDATE
    FROM "Q9SRV.TNODESTS";

-- An insert into the distribution access list whose OPERATION is R (start) or T (stop) is a
-- command: it records the situation's state on the node and adds no access-list row.
ALTER TABLE "ZWB.SITSTATE" ADD PRIMARY KEY (SITNAME, NODE);

CREATE FUNCTION zwb_activation() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF rtrim(NEW.OPERATION) IN ('R', 'T') THEN
    INSERT INTO "ZWB.SITSTATE" (SITNAME, NODE, STATE, OBJCLASS, LSTUSRPRF, LSTDATE)
      VALUES (rtrim(NEW.OBJNAME), rtrim(NEW.NODEL),
              CASE rtrim(NEW.OPERATION) WHEN 'R' THEN 'STARTED' ELSE 'STOPPED' END,
              NEW.OBJCLASS, NEW.LSTUSRPRF, NEW.LSTDATE)
      ON CONFLICT (SITNAME, NODE) DO UPDATE
        SET STATE = EXCLUDED.STATE, OBJCLASS = EXCLUDED.OBJCLASS,
            LSTUSRPRF = EXCLUDED.LSTUSRPRF, LSTDATE = EXCLUDED.LSTDATE;
    RETURN NULL;
  END IF;
  RETURN NEW;
END
$$;
CREATE TRIGGER "Q9SRV.TOBJACCL.OPERATION" BEFORE INSERT ON "Q9SRV.TOBJACCL"
  FOR EACH ROW EXECUTE FUNCTION zwb_activation();
