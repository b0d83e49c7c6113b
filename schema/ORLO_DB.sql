-- The unit's local database. Safe to load again: rows are never touched. Loaded over a
-- database made by release 0.1.0, it widens that release's text columns and keeps every row.
-- Lookup columns are primary keys, so every upsert and update finds its row by index.
-- Configuration entries are appended by design: they get a surrogate key and no unique key.
-- Every column that takes a text from the server is TEXT (up to 65535 bytes): a longer
-- value or invalid UTF-8 is refused by strict mode, never cut; nothing plausible is refused
-- half-way through a synchronisation. A TEXT column's default is written as an
-- expression, DEFAULT (''), the one form both MySQL (8.0.13 and later) and MariaDB take.

CREATE DATABASE IF NOT EXISTS ORLO_DB CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS ORLO_DB.TrainInfo (
  carId      INT  NOT NULL,
  carCode    TEXT NOT NULL DEFAULT (''),
  carName    TEXT NOT NULL DEFAULT (''),
  enableFlag INT  NOT NULL DEFAULT 0,
  PRIMARY KEY (carId)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4;

CREATE TABLE IF NOT EXISTS ORLO_DB.CarData (
  CarId        INT  NOT NULL,
  NoLoad       INT  NOT NULL DEFAULT 0,
  DynamicLoad  INT  NOT NULL DEFAULT 0,
  Grade        INT  NOT NULL DEFAULT 0,
  Num          INT  NOT NULL DEFAULT 0,
  label        TEXT NOT NULL DEFAULT (''),
  PId          TEXT NOT NULL DEFAULT (''),
  enableFlag   INT  NOT NULL DEFAULT 0,
  addTime      TEXT NOT NULL DEFAULT (''),
  updateTime   TEXT NOT NULL DEFAULT (''),
  carriageCode TEXT NOT NULL DEFAULT (''),
  PRIMARY KEY (CarId)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4;

CREATE TABLE IF NOT EXISTS ORLO_DB.DataSources (
  dv_Id            INT  NOT NULL,
  CarId            INT  NOT NULL DEFAULT 0,
  Uri              TEXT NOT NULL DEFAULT (''),
  PId              TEXT NOT NULL DEFAULT (''),
  label            TEXT NOT NULL DEFAULT (''),
  IP               TEXT NOT NULL DEFAULT (''),
  addTime          TEXT NOT NULL DEFAULT (''),
  updateTime       TEXT NOT NULL DEFAULT (''),
  Del              INT  NOT NULL DEFAULT 0,
  Num              INT  NOT NULL DEFAULT 0,
  Play             INT  NOT NULL DEFAULT 0,
  RecognitionRange TEXT NOT NULL DEFAULT (''),
  PRIMARY KEY (dv_Id)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4;

CREATE TABLE IF NOT EXISTS ORLO_DB.SystemConfig (
  id         INT  NOT NULL AUTO_INCREMENT,
  addTime    TEXT NOT NULL DEFAULT (''),
  updateTime TEXT NOT NULL DEFAULT (''),
  createBy   INT  NOT NULL DEFAULT 0,
  updateBy   INT  NOT NULL DEFAULT 0,
  attr1      TEXT NOT NULL DEFAULT (''),
  attr2      TEXT NOT NULL DEFAULT (''),
  attr3      TEXT NOT NULL DEFAULT (''),
  appId      INT  NOT NULL DEFAULT 0,
  configId   INT  NOT NULL DEFAULT 0,
  conKey     TEXT NOT NULL DEFAULT (''),
  conValue   TEXT NOT NULL DEFAULT (''),
  active     TEXT NOT NULL DEFAULT (''),
  remark     TEXT NOT NULL DEFAULT (''),
  PRIMARY KEY (id)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4;

CREATE TABLE IF NOT EXISTS ORLO_DB.PeakValleyConfig (
  id         INT  NOT NULL AUTO_INCREMENT,
  addTime    TEXT NOT NULL DEFAULT (''),
  updateTime TEXT NOT NULL DEFAULT (''),
  createBy   INT  NOT NULL DEFAULT 0,
  updateBy   INT  NOT NULL DEFAULT 0,
  attr1      TEXT NOT NULL DEFAULT (''),
  attr2      TEXT NOT NULL DEFAULT (''),
  attr3      TEXT NOT NULL DEFAULT (''),
  appId      INT  NOT NULL DEFAULT 0,
  pvcId      INT  NOT NULL DEFAULT 0,
  startTime  TEXT NOT NULL DEFAULT (''),
  endTime    TEXT NOT NULL DEFAULT (''),
  timeType   INT  NOT NULL DEFAULT 0,
  remark     TEXT NOT NULL DEFAULT (''),
  PRIMARY KEY (id)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4;

-- Release 0.1.0 made these columns VARCHAR. Widening copies every row as it is (a VARCHAR
-- value always fits a TEXT of the same character set); on columns that are TEXT already
-- it changes nothing.
ALTER TABLE ORLO_DB.TrainInfo
  MODIFY COLUMN carCode TEXT NOT NULL DEFAULT (''),
  MODIFY COLUMN carName TEXT NOT NULL DEFAULT ('');

ALTER TABLE ORLO_DB.CarData
  MODIFY COLUMN label        TEXT NOT NULL DEFAULT (''),
  MODIFY COLUMN PId          TEXT NOT NULL DEFAULT (''),
  MODIFY COLUMN addTime      TEXT NOT NULL DEFAULT (''),
  MODIFY COLUMN updateTime   TEXT NOT NULL DEFAULT (''),
  MODIFY COLUMN carriageCode TEXT NOT NULL DEFAULT ('');

ALTER TABLE ORLO_DB.DataSources
  MODIFY COLUMN Uri        TEXT NOT NULL DEFAULT (''),
  MODIFY COLUMN PId        TEXT NOT NULL DEFAULT (''),
  MODIFY COLUMN label      TEXT NOT NULL DEFAULT (''),
  MODIFY COLUMN IP         TEXT NOT NULL DEFAULT (''),
  MODIFY COLUMN addTime    TEXT NOT NULL DEFAULT (''),
  MODIFY COLUMN updateTime TEXT NOT NULL DEFAULT ('');

ALTER TABLE ORLO_DB.SystemConfig
  MODIFY COLUMN addTime    TEXT NOT NULL DEFAULT (''),
  MODIFY COLUMN updateTime TEXT NOT NULL DEFAULT (''),
  MODIFY COLUMN attr1      TEXT NOT NULL DEFAULT (''),
  MODIFY COLUMN attr2      TEXT NOT NULL DEFAULT (''),
  MODIFY COLUMN attr3      TEXT NOT NULL DEFAULT (''),
  MODIFY COLUMN conKey     TEXT NOT NULL DEFAULT (''),
  MODIFY COLUMN active     TEXT NOT NULL DEFAULT (''),
  MODIFY COLUMN remark     TEXT NOT NULL DEFAULT ('');

ALTER TABLE ORLO_DB.PeakValleyConfig
  MODIFY COLUMN addTime    TEXT NOT NULL DEFAULT (''),
  MODIFY COLUMN updateTime TEXT NOT NULL DEFAULT (''),
  MODIFY COLUMN attr1      TEXT NOT NULL DEFAULT (''),
  MODIFY COLUMN attr2      TEXT NOT NULL DEFAULT (''),
  MODIFY COLUMN attr3      TEXT NOT NULL DEFAULT (''),
  MODIFY COLUMN startTime  TEXT NOT NULL DEFAULT (''),
  MODIFY COLUMN endTime    TEXT NOT NULL DEFAULT (''),
  MODIFY COLUMN remark     TEXT NOT NULL DEFAULT ('');
